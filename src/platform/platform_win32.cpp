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

#include "common/errors.h"
#include "driver/command_line.h"
#include "platform/platform.h"

// The image's own DOS header, placed at its base address by the linker.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace talvor::platform {
namespace {

// Attribute bits of the entries that a search passes over: hidden, system,
// volume label and directory.
constexpr DWORD kSkippedAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | 0x8 | FILE_ATTRIBUTE_DIRECTORY;

// The code of a standard output that cannot be had at all.
constexpr int kNoStandardOutput = 105;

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

void startProcess() {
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

std::uint32_t reportedCodeAddress(const void* address) {
  const auto base = reinterpret_cast<std::uintptr_t>(&__ImageBase);
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  return static_cast<std::uint32_t>(at >= base ? at - base : at);
}

void writeStandardOutput(const char* data, std::size_t size) {
  if (!isUsableHandle(standardOutput)) {
    throw EInOutError(inOutErrorMessage(kNoStandardOutput));
  }
  const std::size_t limit = standardOutputIsConsole ? kMaxConsoleWrite : kMaxTransfer;
  while (size > 0) {
    const auto chunk = static_cast<DWORD>(std::min(size, limit));
    DWORD written = 0;
    if (!WriteFile(standardOutput, data, chunk, &written, nullptr)) {
      throw EInOutError(inOutErrorMessage(static_cast<int>(GetLastError())));
    }
    if (written == 0) {
      throw EInOutError(inOutErrorMessage(ERROR_WRITE_FAULT));
    }
    data += written;
    size -= written;
  }
}

void writeStandardError(const char* data, std::size_t size) noexcept {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (!isUsableHandle(handle)) {
    return;
  }
  while (size > 0) {
    const auto chunk = static_cast<DWORD>(std::min(size, kMaxConsoleWrite));
    DWORD written = 0;
    if (!WriteFile(handle, data, chunk, &written, nullptr) || written == 0) {
      return;
    }
    data += written;
    size -= written;
  }
}

// ---- large buffers ----
//
// The general allocator serves them: a Windows console tool gains little
// from large pages, which need a privilege that users seldom have.

LargeBuffer allocateLargeBuffer(std::size_t size) noexcept {
  return {std::malloc(size == 0 ? 1 : size), size};
}

void releaseLargeBuffer(LargeBuffer buffer) noexcept {
  std::free(buffer.data);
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

InputFile::InputFile(const std::string& path) {
  const HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw EFOpenError("Cannot open file " + path);
  }
  handle_ = handle;
  // A device or pipe that took the place of a file has no size and is never
  // read: it fails the acceptance rule as an empty file.
  LARGE_INTEGER size;
  if (GetFileType(handle) == FILE_TYPE_DISK && GetFileSizeEx(handle, &size) && size.QuadPart > 0) {
    size_ = static_cast<std::uint64_t>(size.QuadPart);
  }
}

InputFile::~InputFile() {
  CloseHandle(static_cast<HANDLE>(handle_));
}

void InputFile::read(std::uint64_t offset, void* buffer, std::size_t count) {
  auto* out = static_cast<char*>(buffer);
  while (count > 0) {
    const auto chunk = static_cast<DWORD>(std::min(count, kMaxTransfer));
    // On a handle opened for synchronous access, the OVERLAPPED record only
    // says where to read.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!ReadFile(static_cast<HANDLE>(handle_), out, chunk, &n, &at) || n == 0) {
      throw EReadError(kStreamReadError);
    }
    out += n;
    offset += n;
    count -= n;
  }
}

// ---- output files ----

OutputFile::OutputFile(const std::string& finalPath) : finalPath_(finalPath) {
  // The file is hidden while it is written, so that no search picks it up.
  static unsigned counter = 0;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath_ = temporaryPathFor(finalPath, GetCurrentProcessId(), counter++, pathStyle());
    handle = CreateFileA(tempPath_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (handle != INVALID_HANDLE_VALUE ||
        (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)) {
      break;
    }
  }
  if (handle == INVALID_HANDLE_VALUE) {
    throw EFCreateError("Cannot create file " + finalPath);
  }
  handle_ = handle;
  open_ = true;
}

OutputFile::~OutputFile() {
  discard();
}

void OutputFile::discard() noexcept {
  if (open_) {
    if (handle_ != nullptr) {
      CloseHandle(static_cast<HANDLE>(handle_));
      handle_ = nullptr;
    }
    DeleteFileA(tempPath_.c_str());
    open_ = false;
  }
}

void OutputFile::write(const void* data, std::size_t count) {
  const auto* in = static_cast<const char*>(data);
  while (count > 0) {
    const auto chunk = static_cast<DWORD>(std::min(count, kMaxTransfer));
    DWORD n = 0;
    if (!WriteFile(static_cast<HANDLE>(handle_), in, chunk, &n, nullptr) || n == 0) {
      throw EWriteError(kStreamWriteError);
    }
    in += n;
    count -= n;
  }
}

void OutputFile::writePieces(std::span<const ConstBytes> pieces) {
  ByteSink::writePieces(pieces);
}

void OutputFile::commit() {
  // The finished file is an ordinary one: the hidden bit of the temporary
  // file goes before it takes the final name.
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(static_cast<HANDLE>(handle_), FileBasicInfo, &basic,
                                  sizeof basic)) {
    discard();
    throw EFCreateError("Cannot create file " + finalPath_);
  }
  const BOOL closed = CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  if (!closed) {
    discard();
    throw EWriteError(kStreamWriteError);
  }
  if (!MoveFileExA(tempPath_.c_str(), finalPath_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    discard();
    throw EFCreateError("Cannot create file " + finalPath_);
  }
  open_ = false;
}

}  // namespace talvor::platform
