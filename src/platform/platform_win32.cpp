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
#include <memory>
#include <mutex>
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
  FileSystem& files = systemFileSystem();
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && !console) {
    const ConstBytes bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return writeAll(files, native(handle), {&bytes, 1}).code;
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
    if (const Status written = writeAll(files, native(handle), {&chunk, 1}); !written.ok()) {
      return written.code;
    }
    at += n;
  }
  return 0;
}

// Held shared by every save for each step after which the data would be left
// behind under a name if the process ended; taken whole, for good, by the
// console's handler.
SRWLOCK saveSteps = SRWLOCK_INIT;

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

// ---- the file system ----
//
// Each call is the system call it names, on the full "\\?\" path of a name
// in a folder: a folder here is its full path, computed once when it is
// opened. Its quirks are kept here: the temporary file that is marked for
// deletion as soon as it is made (the system removes it when its handle
// closes, also when the process dies) until keepWhenClosed() takes the mark
// off, a rename that finds its target busy for a moment (another run that
// looks at it, an indexer) and is tried again, and the file index that a
// rename changes on FAT.

namespace {

Failure failureOf(DWORD error) noexcept {
  switch (error) {
    case ERROR_SUCCESS:
      return Failure::kNone;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Failure::kNameTaken;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Failure::kNotFound;
    case ERROR_ACCESS_DENIED:
      return Failure::kRefused;
    case ERROR_NOT_SUPPORTED:
      return Failure::kUnsupported;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Failure::kNoRoom;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_TOO_MANY_OPEN_FILES:
      return Failure::kNoResources;
    default:
      return Failure::kOther;
  }
}

Status lastStatus() noexcept {
  const DWORD error = GetLastError();
  return {failureOf(error), static_cast<int>(error)};
}

Status statusOf(bool succeeded) noexcept {
  return succeeded ? Status{} : lastStatus();
}

Entry entryOf(const BY_HANDLE_FILE_INFORMATION& info) noexcept {
  Entry entry;
  entry.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Entry::Kind::kFolder
                                                                       : Entry::Kind::kFile;
  entry.identity = {info.dwVolumeSerialNumber,
                    std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
  entry.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  entry.mode = info.dwFileAttributes;
  return entry;
}

Entry describeHandle(HANDLE handle) noexcept {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handle, &info) ? entryOf(info) : Entry{};
}

// What `path` leads to, links followed.
Entry examine(const std::wstring& path) noexcept {
  const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Entry entry;
    entry.kind =
        GetLastError() == ERROR_FILE_NOT_FOUND ? Entry::Kind::kNothing : Entry::Kind::kUnknown;
    return entry;
  }
  const Entry entry = describeHandle(handle);
  CloseHandle(handle);
  return entry;
}

bool markForDeletion(HANDLE file, bool remove) noexcept {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         FALSE;
}

// Where a read or a write goes, on a handle opened for synchronous access:
// the OVERLAPPED record only says where.
OVERLAPPED at(std::uint64_t offset) noexcept {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

// How often a rename is tried while its target is busy, waiting 1, 2, 3 ...
// milliseconds in between: about a second in all.
constexpr int kBusyTries = 45;

// The attributes that a replaced file passes on to the new one.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

class Win32FileSystem final : public FileSystem {
 public:
  Status openFolder(const std::string& path, NativeFolder& folder) noexcept override {
    try {
      std::wstring full = systemPath(path + "x");
      if (full.empty()) {
        return {Failure::kNotFound, ERROR_PATH_NOT_FOUND};
      }
      full.pop_back();  // the folder's path, ending in "\"
      auto owned = std::make_unique<std::wstring>(std::move(full));
      folder = reinterpret_cast<NativeFolder>(owned.get());
      const std::lock_guard<std::mutex> hold(foldersLock_);
      folders_.push_back(std::move(owned));
      return {};
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  void closeFolder(NativeFolder folder) noexcept override {
    const std::lock_guard<std::mutex> hold(foldersLock_);
    std::erase_if(folders_, [&](const auto& owned) {
      return reinterpret_cast<NativeFolder>(owned.get()) == folder;
    });
  }

  Entry lookAt(NativeFolder folder, const std::string& name) noexcept override {
    try {
      return examine(pathOf(folder, name));
    } catch (...) {
      return {};
    }
  }

  bool mayWrite(NativeFolder, const std::string&, const Entry& entry) noexcept override {
    return (entry.mode & FILE_ATTRIBUTE_READONLY) == 0;
  }

  Status rename(NativeFolder folder, const std::string& from, const std::string& to, bool replace,
                FileIdentity& moved) noexcept override {
    try {
      const std::wstring source = pathOf(folder, from);
      const std::wstring target = pathOf(folder, to);
      for (int busy = 0;; ++busy) {
        if (MoveFileExW(source.c_str(), target.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
          break;
        }
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
            busy == kBusyTries) {
          return {failureOf(error), static_cast<int>(error)};
        }
        Sleep(static_cast<DWORD>(busy + 1));
      }
      // On FAT the file's index is the place of its entry, which a rename
      // may change.
      if (const Entry placed = examine(target); placed.kind == Entry::Kind::kFile) {
        moved = placed.identity;
      }
      return {};
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Status remove(NativeFolder folder, const std::string& name) noexcept override {
    try {
      return statusOf(DeleteFileW(pathOf(folder, name).c_str()) != FALSE);
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Status takeAttributes(NativeFolder folder, const std::string& name, const Entry&,
                        const Entry* replaced) noexcept override {
    // The finished file is an ordinary one, or has the attributes of the
    // file it replaces: the hidden bit of the temporary file goes. As a new
    // or changed file it is one for the next backup (archive).
    const DWORD kept = replaced != nullptr ? replaced->mode & kKeptAttributes : 0;
    try {
      return statusOf(
          SetFileAttributesW(pathOf(folder, name).c_str(), kept | FILE_ATTRIBUTE_ARCHIVE) != FALSE);
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Status openForReading(const std::string& path, NativeFile& file, Entry& entry) noexcept override {
    try {
      const std::wstring name = systemPath(path);
      const HANDLE handle =
          name.empty()
              ? INVALID_HANDLE_VALUE
              : CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
      if (handle == INVALID_HANDLE_VALUE) {
        return name.empty() ? Status{Failure::kNotFound, ERROR_PATH_NOT_FOUND} : lastStatus();
      }
      file = native(handle);
      entry = describeHandle(handle);
      // A device or a pipe that took the place of the file is not one.
      if (GetFileType(handle) != FILE_TYPE_DISK) {
        entry.kind = Entry::Kind::kOther;
      }
      return {};
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Status openForWriting(NativeFolder folder, const std::string& name, NativeFile& file,
                        Entry& entry) noexcept override {
    try {
      const HANDLE handle =
          CreateFileW(pathOf(folder, name).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      if (handle == INVALID_HANDLE_VALUE) {
        return lastStatus();
      }
      file = native(handle);
      entry = describeHandle(handle);
      return {};
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Status createUnnamed(NativeFolder, NativeFile&) noexcept override {
    return {Failure::kUnsupported, ERROR_NOT_SUPPORTED};
  }

  Status createTemporary(NativeFolder folder, const std::string& name,
                         NativeFile& file) noexcept override {
    try {
      const std::wstring path = pathOf(folder, name);
      // Hidden, so that no search picks it up, and marked for deletion in
      // the same step (the save's, FileSystem::beginSaveStep).
      const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
      if (handle == INVALID_HANDLE_VALUE) {
        return lastStatus();
      }
      if (!markForDeletion(handle, true)) {
        const Status failed = lastStatus();
        CloseHandle(handle);
        DeleteFileW(path.c_str());
        return failed;
      }
      file = native(handle);
      return {};
    } catch (...) {
      return {Failure::kNoResources, ERROR_NOT_ENOUGH_MEMORY};
    }
  }

  Status linkUnnamed(NativeFile, NativeFolder, const std::string&) noexcept override {
    return {Failure::kUnsupported, ERROR_NOT_SUPPORTED};
  }

  Status keepWhenClosed(NativeFile file) noexcept override {
    return statusOf(markForDeletion(handleOf(file), false));
  }

  Entry describe(NativeFile file) noexcept override { return describeHandle(handleOf(file)); }

  IoResult readAt(NativeFile file, void* buffer, std::size_t count,
                  std::uint64_t offset) noexcept override {
    OVERLAPPED where = at(offset);
    DWORD n = 0;
    if (!ReadFile(handleOf(file), buffer, static_cast<DWORD>(std::min(count, kMaxTransfer)), &n,
                  &where)) {
      // Reading at or past the end of the file is its end, not a failure.
      return {0, GetLastError() == ERROR_HANDLE_EOF ? Status{} : lastStatus()};
    }
    return {n, {}};
  }

  // No gather write for ordinary handles: a call writes the first piece.
  IoResult writeGather(NativeFile file, std::span<const ConstBytes> pieces,
                       std::optional<std::uint64_t> offset) noexcept override {
    const ConstBytes& piece = pieces.front();
    OVERLAPPED where = at(offset.value_or(0));
    DWORD n = 0;
    if (!WriteFile(handleOf(file), piece.data(),
                   static_cast<DWORD>(std::min(piece.size(), kMaxTransfer)), &n,
                   offset ? &where : nullptr)) {
      return {0, lastStatus()};
    }
    if (n == 0) {
      return {0, {Failure::kOther, ERROR_WRITE_FAULT}};  // nothing taken: never spin on it
    }
    return {n, {}};
  }

  bool gathers() const noexcept override { return false; }

  Status setLength(NativeFile file, std::uint64_t length) noexcept override {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return statusOf(
        SetFileInformationByHandle(handleOf(file), FileEndOfFileInfo, &end, sizeof end) != FALSE);
  }

  Status waitForTurn(NativeFile file) noexcept override {
    OVERLAPPED whole{};
    return statusOf(LockFileEx(handleOf(file), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD,
                               &whole) != FALSE);
  }

  bool close(NativeFile file) noexcept override { return CloseHandle(handleOf(file)) != FALSE; }

  // The system deletes a save's temporary files with the process.
  int armRemoval(NativeFolder, const std::string&) noexcept override { return -1; }
  void disarmRemoval(int) noexcept override {}

  void beginSaveStep() noexcept override { AcquireSRWLockShared(&saveSteps); }
  void endSaveStep() noexcept override { ReleaseSRWLockShared(&saveSteps); }

 private:
  static std::wstring pathOf(NativeFolder folder, const std::string& name) {
    return *reinterpret_cast<const std::wstring*>(folder) + wide(name);
  }

  std::mutex foldersLock_;
  std::vector<std::unique_ptr<std::wstring>> folders_;
};

}  // namespace

FileSystem& systemFileSystem() noexcept {
  static Win32FileSystem system;
  return system;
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

}  // namespace talvor::platform
