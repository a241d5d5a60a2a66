// Win32 implementation of the operating-system layer.
//
// Everything goes through the ANSI ("A") functions, so file names are the
// bytes of the process's ANSI code page from the search to the console, with
// no conversion on the way. "\" and ":" end a directory or drive part, and so
// does "/", which the system accepts as a separator too: the input path is
// then built from the folder the search looked in.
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

#include "common/command_line.h"
#include "common/errors.h"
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
// Console writes stay small: older consoles refuse very large ones.
constexpr std::size_t kMaxConsoleWrite = 32768;

HANDLE standardOutput = INVALID_HANDLE_VALUE;
bool standardOutputIsConsole = false;

bool isUsableHandle(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// The ANSI code page of the thread's locale, as it is when the program starts.
UINT threadAnsiCodePage() {
  DWORD codePage = 0;
  if (GetLocaleInfoA(GetThreadLocale(), LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                     reinterpret_cast<LPSTR>(&codePage),
                     static_cast<int>(sizeof codePage / sizeof(char))) == 0 ||
      codePage == 0) {
    return GetACP();
  }
  return static_cast<UINT>(codePage);
}

PathStyle makePathStyle() {
  PathStyle style{"\\:/", '\\', {}};
  const UINT codePage = threadAnsiCodePage();
  for (unsigned b = 0x80; b < 0x100; ++b) {
    style.leadByte[b] = IsDBCSLeadByteEx(codePage, static_cast<BYTE>(b)) != FALSE;
  }
  return style;
}

bool isAccepted(const WIN32_FIND_DATAA& entry) {
  return (entry.dwFileAttributes & kSkippedAttributes) == 0;
}

}  // namespace

void initializeProcess() {
  // No "insert a disk" boxes for drives without media: the call fails instead.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  (void)pathStyle();  // fixes the lead bytes of the code page at start-up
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
  standardOutputIsConsole = type == FILE_TYPE_CHAR;
}

std::vector<std::string> commandLineArguments(int, char**) {
  const char* line = GetCommandLineA();
  return splitCommandLine(line != nullptr ? line : "");
}

const PathStyle& pathStyle() {
  static const PathStyle style = makePathStyle();
  return style;
}

std::string moduleName(const char* argv0) {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      path = argv0 != nullptr ? argv0 : "";
      break;
    }
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) {  // the longest path the system knows
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::string(fileNamePart(path, pathStyle()));
}

const void* imageBase() noexcept {
  return &__ImageBase;
}

unsigned long processId() noexcept {
  return GetCurrentProcessId();
}

namespace {

NativeFile native(HANDLE handle) noexcept {
  return reinterpret_cast<NativeFile>(handle);
}

HANDLE handleOf(NativeFile file) noexcept {
  return reinterpret_cast<HANDLE>(file);
}

// Console writes stay small: older consoles refuse very large ones.
class ConsoleCalls final : public FileCalls {
 public:
  IoResult writeGather(NativeFile file, std::span<const ConstBytes> pieces) noexcept override {
    ConstBytes first = pieces.front();
    first = first.first(std::min(first.size(), kMaxConsoleWrite));
    return FileCalls::writeGather(file, {&first, 1});
  }
};

}  // namespace

void writeStandardOutput(const char* data, std::size_t size) {
  static FileCalls file;
  static ConsoleCalls console;
  if (!isUsableHandle(standardOutput)) {
    throw EInOutError(inOutErrorMessage(kErrorNoStandardOutput));
  }
  FileCalls& calls = standardOutputIsConsole ? console : file;
  const ConstBytes text(reinterpret_cast<const std::uint8_t*>(data), size);
  if (const int error = writeAll(calls, native(standardOutput), {&text, 1}); error != 0) {
    throw EInOutError(inOutErrorMessage(error));
  }
}

void writeStandardError(const char* data, std::size_t size) noexcept {
  static ConsoleCalls console;
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (!isUsableHandle(handle)) {
    return;
  }
  const ConstBytes text(reinterpret_cast<const std::uint8_t*>(data), size);
  (void)writeAll(console, native(handle), {&text, 1});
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
// The first entry comes with FindFirstFileA; it waits in pending_ until next()
// hands it out. The handle is closed as soon as the search reports that no
// entry is left (a search that found nothing at all has no handle to close).

FileSearch::FileSearch(const std::string& pattern) {
  WIN32_FIND_DATAA entry;
  const HANDLE handle = FindFirstFileA(pattern.c_str(), &entry);
  if (handle == INVALID_HANDLE_VALUE) {
    return;
  }
  handle_ = handle;
  if (isAccepted(entry)) {
    pending_ = entry.cFileName;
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
    WIN32_FIND_DATAA entry;
    if (!FindNextFileA(static_cast<HANDLE>(handle_), &entry)) {
      FindClose(static_cast<HANDLE>(handle_));
      handle_ = nullptr;
      return false;
    }
    if (isAccepted(entry)) {
      pending_ = entry.cFileName;
      havePending_ = true;
    }
  }
}

// ---- input files ----

InputFile::InputFile(const std::string& path, FileCalls& calls)
    : calls_(calls), file_(native(INVALID_HANDLE_VALUE)) {
  const HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw cannotOpenFile(path);
  }
  file_ = native(handle);
  // A device or pipe that took the place of a file has no size and is never
  // read: it fails the acceptance rule as an empty file.
  LARGE_INTEGER size;
  if (GetFileType(handle) == FILE_TYPE_DISK && GetFileSizeEx(handle, &size) && size.QuadPart > 0) {
    size_ = static_cast<std::uint64_t>(size.QuadPart);
  }
}

InputFile::~InputFile() {
  (void)calls_.close(file_);
}

void InputFile::read(std::uint64_t offset, void* buffer, std::size_t count) {
  readExact(calls_, file_, buffer, count, offset);
}

// ---- output files ----

OutputFile::OutputFile(const std::string& finalPath, FileCalls& calls)
    : calls_(calls), finalPath_(finalPath), file_(native(INVALID_HANDLE_VALUE)) {
  // The file is hidden while it is written, so that no search picks it up.
  tempPath_ = createTemporaryFile(finalPath, [&](const std::string& name) {
    const HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      file_ = native(handle);
      return CreateOutcome::kCreated;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CreateOutcome::kNameTaken
                                                                       : CreateOutcome::kFailed;
  });
  open_ = true;
}

OutputFile::~OutputFile() {
  discard();
}

void OutputFile::discard() noexcept {
  if (open_) {
    if (file_ != native(INVALID_HANDLE_VALUE)) {
      (void)calls_.close(file_);
      file_ = native(INVALID_HANDLE_VALUE);
    }
    DeleteFileA(tempPath_.c_str());
    open_ = false;
  }
}

void OutputFile::commit() {
  // The finished file is an ordinary one: the hidden bit of the temporary
  // file goes before it takes the final name.
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(handleOf(file_), FileBasicInfo, &basic, sizeof basic)) {
    discard();
    throw cannotCreateFile(finalPath_);
  }
  const bool closed = calls_.close(file_);
  file_ = native(INVALID_HANDLE_VALUE);
  if (!closed) {
    discard();
    throw streamWriteError();
  }
  if (!MoveFileExA(tempPath_.c_str(), finalPath_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    discard();
    throw cannotCreateFile(finalPath_);
  }
  open_ = false;
}

// ---- file safety: what the shared save logic needs of this build ----

std::string createTemporaryFile(const std::string& finalPath,
                                const std::function<CreateOutcome(const std::string&)>& create) {
  const std::string folder = finalPath.substr(0, directoryPartLength(finalPath, pathStyle()));
  const std::string name =
      createTemporaryFile([&](const std::string& inFolder) { return create(folder + inFolder); });
  if (name.empty()) {
    throw cannotCreateFile(finalPath);
  }
  return folder + name;
}

OutputFile::OutputFile(const std::string& finalPath, FileCalls& calls, OutputRecord&,
                       const FileIdentity&)
    : OutputFile(finalPath, calls) {}

// Names go to a console as they are, for now.
bool standardOutputIsTerminal() noexcept {
  return false;
}

FileIdentity InputFile::identity() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handleOf(file_), &info)) {
    return {};
  }
  return {info.dwVolumeSerialNumber, std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

}  // namespace talvor::platform
