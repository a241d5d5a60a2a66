// Win32 implementation of the operating-system layer.
//
// Inside, names are kept in the program's strings as WTF-8 (common/utf16.h):
// the command line, the search's names and the module's path come from the
// wide ("W") functions, and every call that takes a path gets it back in
// UTF-16. Paths reach the system in their full "\\?\" form, so that the
// system takes every name as it is (trailing dots and spaces, device names
// such as CON) and no path is held to MAX_PATH. "\" and ":" end a directory
// or drive part, and so does "/", which the system accepts as a separator
// too: the input path is then built from the folder the search looked in.
//
// Standard output shows names as the user's system does: a console gets the
// real characters, a file or a pipe the bytes of the ANSI code page, with
// "?" for a character that the code page cannot spell.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/command_line.h"
#include "common/errors.h"
#include "common/utf16.h"
#include "platform/platform.h"

// The image's own DOS header, placed at its base address by the linker.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace talvor::platform {
namespace {

// Attribute bits of the entries that a search passes over: hidden, system,
// volume label and directory.
constexpr DWORD kSkippedAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | 0x8 | FILE_ATTRIBUTE_DIRECTORY;

// ReadFile and WriteFile take 32-bit counts; larger transfers go in pieces.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
// Text goes out in pieces of at most this many code units: older consoles
// refuse very large writes, and the conversion's counts are ints.
constexpr std::size_t kMaxTextPiece = 16384;
// The longest path the system knows, in code units.
constexpr std::size_t kLongestPath = 32768;

HANDLE standardOutput = INVALID_HANDLE_VALUE;
bool standardOutputIsConsole = false;

NativeFile native(HANDLE handle) noexcept {
  return reinterpret_cast<NativeFile>(handle);
}

HANDLE handleOf(NativeFile file) noexcept {
  return reinterpret_cast<HANDLE>(file);
}

bool isUsableHandle(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != FALSE;
}

// The program's WTF-8 as the system's UTF-16, and back.
std::wstring wide(std::string_view text) {
  const std::u16string units = toUtf16(text);
  return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view text) {
  return toWtf8(std::u16string(text.begin(), text.end()));
}

// The path as the system's calls take it: its directory part made absolute
// by GetFullPathNameW, which reads a folder the user names as every program
// does, in the "\\?\" form, and the file name after it exactly as it is.
// Empty when the directory part cannot be made absolute.
std::wstring systemPath(std::string_view path) {
  const std::size_t directoryLength = directoryPartLength(path, pathStyle());
  std::wstring directory = wide(path.substr(0, directoryLength));
  if (directory.empty()) {
    directory = L".";
  }
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(directory.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n > kLongestPath) {
      return {};
    }
    const bool fits = n < full.size();
    full.resize(n);  // the length, or the room needed with the final null
    if (fits) {
      break;
    }
  }
  std::wstring result = extendedLengthPath(full);
  if (result.back() != L'\\') {
    result += L'\\';
  }
  result += wide(path.substr(directoryLength));
  return result;
}

bool isAccepted(const WIN32_FIND_DATAW& entry) {
  return (entry.dwFileAttributes & kSkippedAttributes) == 0;
}

bool isHighSurrogate(wchar_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

// `text` in the ANSI code page, as the "A" functions would spell it but
// without their best-fit lookalikes: "?" stands for a character that the
// code page lacks. Under the UTF-8 code page, which takes neither setting,
// every character can be spelled. Returns false when the system fails.
bool toAnsiCodePage(std::wstring_view text, std::string& bytes) {
  const bool utf8 = GetACP() == CP_UTF8;
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  // A string: under a double-byte code page the default may have two bytes.
  const char* defaultChar = utf8 ? nullptr : "?";
  const auto length = static_cast<int>(text.size());  // at most kMaxTextPiece
  const int needed =
      WideCharToMultiByte(CP_ACP, flags, text.data(), length, nullptr, 0, defaultChar, nullptr);
  if (needed <= 0) {
    return false;
  }
  bytes.resize(static_cast<std::size_t>(needed));
  return WideCharToMultiByte(CP_ACP, flags, text.data(), length, bytes.data(), needed, defaultChar,
                             nullptr) == needed;
}

// Writes the program's text to `handle`: to a console as its characters,
// anywhere else in the ANSI code page (ASCII, the banner and the status
// texts, as it is). Returns 0, or the system's error code.
int writeText(HANDLE handle, bool console, std::string_view text) {
  static FileCalls calls;
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && !console) {
    const ConstBytes bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return writeAll(calls, native(handle), {&bytes, 1});
  }
  const std::wstring units = wide(text);
  std::string bytes;
  for (std::size_t at = 0; at < units.size();) {
    // Each piece holds whole characters.
    std::size_t n = std::min(units.size() - at, kMaxTextPiece);
    if (at + n < units.size() && isHighSurrogate(units[at + n - 1])) {
      --n;
    }
    const std::wstring_view piece(units.data() + at, n);
    if (console) {
      DWORD written = 0;
      if (!WriteConsoleW(handle, piece.data(), static_cast<DWORD>(n), &written, nullptr)) {
        return static_cast<int>(GetLastError());
      }
      if (written == 0) {
        return ERROR_WRITE_FAULT;  // nothing taken: never spin on it
      }
      at += written;
      continue;
    }
    if (!toAnsiCodePage(piece, bytes)) {
      return static_cast<int>(GetLastError());
    }
    const ConstBytes chunk(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (const int error = writeAll(calls, native(handle), {&chunk, 1}); error != 0) {
      return error;
    }
    at += n;
  }
  return 0;
}

// Held shared by every save for each step after which the data would be left
// behind under a name if the process ended; taken whole, for good, by the
// console's handler.
SRWLOCK saveSteps = SRWLOCK_INIT;

class SaveStep {
 public:
  SaveStep() noexcept { AcquireSRWLockShared(&saveSteps); }
  ~SaveStep() { ReleaseSRWLockShared(&saveSteps); }
  SaveStep(const SaveStep&) = delete;
  SaveStep& operator=(const SaveStep&) = delete;
};

// The console's Ctrl+C, Ctrl+Break and close: once no save is in the midst
// of a step, the process ends at once with the status that these events
// give, and the marked temporary files go with its handles.
BOOL WINAPI endAfterSaveStep(DWORD event) {
  if (event == CTRL_LOGOFF_EVENT) {
    return FALSE;  // a user's logoff, seen by services: a program goes on
  }
  AcquireSRWLockExclusive(&saveSteps);
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

std::wstring extendedLengthPath(std::wstring_view fullPath) {
  constexpr std::wstring_view kLocal = L"\\\\?\\";
  constexpr std::wstring_view kDevice = L"\\\\.\\";
  constexpr std::wstring_view kShare = L"\\\\";
  std::wstring result(kLocal);
  if (fullPath.starts_with(kLocal)) {
    return std::wstring(fullPath);
  }
  if (fullPath.starts_with(kDevice)) {
    result += fullPath.substr(kDevice.size());
  } else if (fullPath.starts_with(kShare)) {
    result += L"UNC\\";
    result += fullPath.substr(kShare.size());
  } else {
    result += fullPath;
  }
  return result;
}

void initializeProcess() {
  // No "insert a disk" boxes for drives without media: the call fails instead.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  SetConsoleCtrlHandler(endAfterSaveStep, TRUE);
  const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!isUsableHandle(handle)) {
    return;
  }
  SetLastError(NO_ERROR);
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
    return;  // not a handle that can be written
  }
  standardOutput = handle;
  standardOutputIsConsole = isConsole(handle);
}

std::vector<std::string> commandLineArguments(int, char**) {
  const wchar_t* line = GetCommandLineW();
  const std::wstring_view units = line != nullptr ? line : L"";
  std::vector<std::string> args;
  for (const std::u16string& arg : splitCommandLine(std::u16string(units.begin(), units.end()))) {
    args.push_back(toWtf8(arg));
  }
  return args;
}

const PathStyle& pathStyle() {
  static const PathStyle style{"\\:/", '\\'};
  return style;
}

std::string moduleName(const char* argv0) {
  std::wstring path(MAX_PATH, L'\0');
  std::string name;
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      name = argv0 != nullptr ? argv0 : "";
      break;
    }
    if (n < path.size() || path.size() >= kLongestPath) {
      name = narrow(std::wstring_view(path.data(), n));
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::string(fileNamePart(name, pathStyle()));
}

const void* imageBase() noexcept {
  return &__ImageBase;
}

void writeStandardOutput(const char* data, std::size_t size) {
  if (!isUsableHandle(standardOutput)) {
    throw EInOutError(inOutErrorMessage(kErrorNoStandardOutput));
  }
  if (const int error =
          writeText(standardOutput, standardOutputIsConsole, std::string_view(data, size));
      error != 0) {
    throw EInOutError(inOutErrorMessage(error));
  }
}

void writeStandardError(const char* data, std::size_t size) noexcept {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (!isUsableHandle(handle)) {
    return;
  }
  try {
    (void)writeText(handle, isConsole(handle), std::string_view(data, size));
  } catch (...) {
    // The last resort has nothing left to report to.
  }
}

// ---- file calls ----
//
// Windows has no gather write for ordinary handles: a call writes the first
// piece. ReadFile and WriteFile take 32-bit counts, so a call moves at most
// kMaxTransfer bytes; the loops in file_io.cpp go on from there.

bool hasGatherWrite() noexcept {
  return false;
}

IoResult FileCalls::readAt(NativeFile file, void* buffer, std::size_t count,
                           std::uint64_t offset) noexcept {
  // On a handle opened for synchronous access, the OVERLAPPED record only
  // says where to read.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!ReadFile(handleOf(file), buffer, static_cast<DWORD>(std::min(count, kMaxTransfer)), &n,
                &at)) {
    const DWORD error = GetLastError();
    // Reading at or past the end of the file is its end, not a failure.
    return {0, error == ERROR_HANDLE_EOF ? 0 : static_cast<int>(error)};
  }
  return {n, 0};
}

IoResult FileCalls::writeGather(NativeFile file, std::span<const ConstBytes> pieces) noexcept {
  const ConstBytes& piece = pieces.front();
  DWORD n = 0;
  if (!WriteFile(handleOf(file), piece.data(),
                 static_cast<DWORD>(std::min(piece.size(), kMaxTransfer)), &n, nullptr)) {
    return {0, static_cast<int>(GetLastError())};
  }
  if (n == 0) {
    return {0, ERROR_WRITE_FAULT};  // nothing taken: never spin on it
  }
  return {n, 0};
}

IoResult FileCalls::writeGatherAt(NativeFile file, std::span<const ConstBytes> pieces,
                                  std::uint64_t offset) noexcept {
  // On a handle opened for synchronous access, the OVERLAPPED record only
  // says where to write.
  const ConstBytes& piece = pieces.front();
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!WriteFile(handleOf(file), piece.data(),
                 static_cast<DWORD>(std::min(piece.size(), kMaxTransfer)), &n, &at)) {
    return {0, static_cast<int>(GetLastError())};
  }
  if (n == 0) {
    return {0, ERROR_WRITE_FAULT};  // nothing taken: never spin on it
  }
  return {n, 0};
}

bool FileCalls::close(NativeFile file) noexcept {
  return CloseHandle(handleOf(file)) != FALSE;
}

// ---- large buffers ----
//
// Straight from the system's virtual memory, in ordinary pages: a Windows
// console tool gains little from large pages, which need a privilege that
// users seldom have. Fresh pages are zero-filled and committed on first
// touch.

LargeBuffer allocateLargeBuffer(std::size_t size) noexcept {
  const std::size_t length = size == 0 ? 1 : size;
  void* p = VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) {
    return {};
  }
  return {p, length};
}

void releaseLargeBuffer(LargeBuffer buffer) noexcept {
  if (buffer.data != nullptr) {
    VirtualFree(buffer.data, 0, MEM_RELEASE);
  }
}

// ---- directory search ----
//
// The first entry comes with FindFirstFileExW; it waits in pending_ until
// next() hands it out. The handle is closed as soon as the search reports
// that no entry is left (a search that found nothing at all has no handle to
// close). The pattern's wildcards stand in the file name part, which goes to
// the system as it is.

FileSearch::FileSearch(const std::string& pattern) {
  const std::wstring path = systemPath(pattern);
  if (path.empty()) {
    return;
  }
  WIN32_FIND_DATAW entry;
  const HANDLE handle =
      FindFirstFileExW(path.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (handle == INVALID_HANDLE_VALUE) {
    return;
  }
  handle_ = handle;
  if (isAccepted(entry)) {
    pending_ = narrow(entry.cFileName);
    havePending_ = true;
  }
}

FileSearch::~FileSearch() {
  if (handle_ != nullptr) {
    FindClose(static_cast<HANDLE>(handle_));
  }
}

bool FileSearch::next(std::string& name) {
  for (;;) {
    if (havePending_) {
      name.swap(pending_);
      pending_.clear();
      havePending_ = false;
      return true;
    }
    if (handle_ == nullptr) {
      return false;
    }
    WIN32_FIND_DATAW entry;
    if (!FindNextFileW(static_cast<HANDLE>(handle_), &entry)) {
      FindClose(static_cast<HANDLE>(handle_));
      handle_ = nullptr;
      return false;
    }
    if (isAccepted(entry)) {
      pending_ = narrow(entry.cFileName);
      havePending_ = true;
    }
  }
}

// ---- input files ----

InputFile::InputFile(const std::string& path, FileCalls& calls)
    : calls_(calls), file_(native(INVALID_HANDLE_VALUE)) {
  const std::wstring name = systemPath(path);
  const HANDLE handle =
      name.empty()
          ? INVALID_HANDLE_VALUE
          : CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw cannotOpenFile(path);
  }
  file_ = native(handle);
  // Only a file is read: a device or a pipe that took the place of the one
  // that the search found cannot be opened as one.
  LARGE_INTEGER size;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size)) {
    (void)calls_.close(file_);
    throw cannotOpenFile(path);
  }
  size_ = static_cast<std::uint64_t>(size.QuadPart);
}

InputFile::~InputFile() {
  (void)calls_.close(file_);
}

void InputFile::read(std::uint64_t offset, void* buffer, std::size_t count) {
  readExact(calls_, file_, buffer, count, offset);
}

// ---- output files ----
//
// The temporary file is marked for deletion as soon as it is made, so the
// system removes it when its handle closes, also when the process dies.
// commit() takes the mark off, closes the file and moves it over the final
// name. A console's Ctrl+C, Ctrl+Break or close waits for those steps to end
// (endAfterSaveStep), so that they never leave an unmarked file behind.

namespace {

bool markForDeletion(HANDLE file, bool remove) noexcept {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         FALSE;
}

FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info) noexcept {
  return {info.dwVolumeSerialNumber, std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

// What the final name of a save leads to.
struct Target {
  enum Kind {
    kNothing,  // no entry of that name
    kFile,     // a file that `identity` and `attributes` describe, links followed
    kFolder,
    kUnknown,  // the system cannot tell
  } kind = kUnknown;
  FileIdentity identity;
  DWORD attributes = 0;
};

Target examineTarget(const std::wstring& path) {
  Target target;
  const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) {
      target.kind = Target::kNothing;
    }
    return target;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(handle, &info) != FALSE;
  CloseHandle(handle);
  if (known) {
    target.kind =
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Target::kFolder : Target::kFile;
    target.identity = identityOf(info);
    target.attributes = info.dwFileAttributes;
  }
  return target;
}

// Whether a save may put its file in the place of `target` as an overwrite
// could: not over a folder, nor over a file that the record keeps
// (OutputRecord::Lock::mayOverwrite), nor over a read-only file.
bool mayReplace(const Target& target, const FileIdentity& source,
                const OutputRecord::Lock& record) {
  switch (target.kind) {
    case Target::kNothing:
      return true;
    case Target::kFolder:
    case Target::kUnknown:
      return false;
    case Target::kFile:
      break;
  }
  return (target.attributes & FILE_ATTRIBUTE_READONLY) == 0 &&
         record.mayOverwrite(target.identity, source);
}

// How often a save tries to replace a file that is busy, waiting 1, 2, 3 ...
// milliseconds in between: about a second in all.
constexpr int kBusyTries = 45;

// The attributes that a replaced file passes on to the new one.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

std::optional<FileIdentity> identityAt(const std::string& path) {
  const std::wstring name = systemPath(path);
  if (name.empty()) {
    return std::nullopt;
  }
  const Target target = examineTarget(name);
  if (target.kind != Target::kFile && target.kind != Target::kFolder) {
    return std::nullopt;
  }
  return target.identity;
}

OutputFile::OutputFile(const std::string& finalPath, FileCalls& calls, OutputRecord& outputs,
                       const FileIdentity& source, TargetLook /*look: always before writing*/)
    : calls_(calls),
      finalPath_(finalPath),
      file_(native(INVALID_HANDLE_VALUE)),
      outputs_(outputs),
      source_(source),
      finalSystemPath_(systemPath(finalPath)) {
  if (finalSystemPath_.empty()) {
    throw cannotCreateFile(finalPath_);
  }
  // A save that may not replace what is there fails before it writes.
  const Target target = examineTarget(finalSystemPath_);
  if (!mayReplace(target, source_, OutputRecord::Lock(outputs_))) {
    throw cannotCreateFile(finalPath_);
  }
  const std::wstring folder = finalSystemPath_.substr(0, finalSystemPath_.rfind(L'\\') + 1);
  DWORD error = 0;
  const std::string name = createTemporaryFile([&](const std::string& temporary) {
    temporarySystemPath_ = folder + wide(temporary);
    const std::wstring& path = temporarySystemPath_;
    // Hidden, so that no search picks it up, and marked for deletion in
    // the same step.
    const SaveStep step;
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      temporarySystemPath_.clear();  // the name may be another's
      return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CreateOutcome::kNameTaken
                                                                         : CreateOutcome::kFailed;
    }
    if (!markForDeletion(handle, true)) {
      error = GetLastError();
      CloseHandle(handle);
      DeleteFileW(path.c_str());
      temporarySystemPath_.clear();
      return CreateOutcome::kFailed;
    }
    file_ = native(handle);
    return CreateOutcome::kCreated;
  });
  if (!name.empty()) {
    open_ = true;
    return;
  }
  // A folder that takes no new file, with an output there that may be
  // written: the output is written in place, as an overwrite would.
  if (error == ERROR_ACCESS_DENIED && target.kind == Target::kFile) {
    openInPlace();
    return;
  }
  throw cannotCreateFile(finalPath_);
}

OutputFile::~OutputFile() {
  discard();
}

void OutputFile::openInPlace() {
  const HANDLE handle =
      CreateFileW(finalSystemPath_.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw cannotCreateFile(finalPath_);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    CloseHandle(handle);
    throw cannotCreateFile(finalPath_);
  }
  if (!OutputRecord::Lock(outputs_).mayOverwrite(identityOf(info), source_)) {
    CloseHandle(handle);
    throw cannotCreateFile(finalPath_);
  }
  file_ = native(handle);
  open_ = true;
  inPlace_ = true;
  inPlaceFile_ = identityOf(info);
}

void OutputFile::discard() noexcept {
  if (open_) {
    if (file_ != native(INVALID_HANDLE_VALUE)) {
      (void)calls_.close(file_);  // a marked file goes with its handle
      file_ = native(INVALID_HANDLE_VALUE);
    }
    if (!inPlace_ && !temporarySystemPath_.empty()) {
      DeleteFileW(temporarySystemPath_.c_str());  // one whose mark was taken off
    }
    open_ = false;
  }
}

void OutputFile::commitInPlace() {
  // Another run that writes this file in place finishes first, so that the
  // two never mix their data.
  OVERLAPPED whole{};
  if (!LockFileEx(handleOf(file_), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    discard();
    throw cannotCreateFile(finalPath_);
  }
  OutputRecord::Lock record(outputs_);
  // The name still leads to the file opened, which no earlier save of the
  // run has written meanwhile.
  const Target target = examineTarget(finalSystemPath_);
  if (target.kind != Target::kFile || target.identity != inPlaceFile_ ||
      !record.mayOverwrite(inPlaceFile_, source_)) {
    discard();
    throw cannotCreateFile(finalPath_);
  }
  // The old file may have been longer.
  const ConstBytes data(inPlaceData_.data(), inPlaceData_.size());
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(data.size());
  const bool written =
      (data.empty() || writeAll(calls_, file_, {&data, 1}, 0) == 0) &&
      SetFileInformationByHandle(handleOf(file_), FileEndOfFileInfo, &end, sizeof end);
  if (written) {
    record.add(inPlaceFile_, finalPath_);  // before the file is closed, which lets another run in
  }
  const bool closed = calls_.close(file_);
  file_ = native(INVALID_HANDLE_VALUE);
  open_ = false;
  if (!written || !closed) {
    throw streamWriteError();
  }
}

void OutputFile::commit() {
  if (inPlace_) {
    commitInPlace();
    return;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(handleOf(file_), &info) != FALSE;
  const FileIdentity file = known ? identityOf(info) : FileIdentity{};
  const SaveStep step;
  if (!markForDeletion(handleOf(file_), false)) {
    discard();
    throw cannotCreateFile(finalPath_);
  }
  const bool closed = calls_.close(file_);
  file_ = native(INVALID_HANDLE_VALUE);
  if (!closed) {
    discard();
    throw streamWriteError();
  }
  OutputRecord::Lock record(outputs_);
  // The target may have changed while the file was written: it is looked at
  // again, and where there was nothing, the move fails rather than replace
  // what another process put there in the meantime, which is then looked at.
  // A file that another program holds open for a moment (another run that
  // looks at it, an indexer) cannot be replaced: the move is tried again for
  // a while.
  int changes = 0;
  for (int busy = 0;;) {
    const Target target = examineTarget(finalSystemPath_);
    if (changes == 3 || !mayReplace(target, source_, record)) {
      discard();
      throw cannotCreateFile(finalPath_);
    }
    // The finished file is an ordinary one, or has the attributes of the
    // file it replaces: the hidden bit of the temporary file goes first. As
    // a new or changed file it is one for the next backup (archive).
    const DWORD kept = target.kind == Target::kFile ? target.attributes & kKeptAttributes : 0;
    const bool replace = target.kind == Target::kFile;
    if (!SetFileAttributesW(temporarySystemPath_.c_str(), kept | FILE_ATTRIBUTE_ARCHIVE)) {
      discard();
      throw cannotCreateFile(finalPath_);
    }
    if (MoveFileExW(temporarySystemPath_.c_str(), finalSystemPath_.c_str(),
                    replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
      break;
    }
    const DWORD error = GetLastError();
    if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) {
      ++changes;
    } else if ((error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) &&
               busy < kBusyTries) {
      Sleep(static_cast<DWORD>(++busy));
    } else {
      discard();
      throw cannotCreateFile(finalPath_);
    }
  }
  open_ = false;
  // Noted as the file that the final name leads to now: on FAT the file's
  // index is the place of its entry, which a rename may change. Should
  // another process put another file there later, the record no longer
  // holds this one there (OutputRecord::Lock::holds).
  if (const std::optional<FileIdentity> placed = identityAt(finalPath_)) {
    record.add(*placed, finalPath_);
  } else if (known) {
    record.add(file, finalPath_);
  }
}

// ---- files written in place, processors ----

void OutputFile::setLength(std::uint64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(handleOf(file_), FileEndOfFileInfo, &end, sizeof end)) {
    throw streamWriteError();
  }
}

std::size_t filesThatMayBeOpen() noexcept {
  return SIZE_MAX;  // handles are limited only by memory
}

unsigned availableProcessors() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) {
    return 1;
  }
  unsigned count = 0;
  for (; process != 0; process &= process - 1) {
    ++count;
  }
  return count;
}

bool standardOutputIsTerminal() noexcept {
  return standardOutputIsConsole;
}

FileIdentity InputFile::identity() const {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handleOf(file_), &info) ? identityOf(info) : FileIdentity{};
}

}  // namespace talvor::platform
