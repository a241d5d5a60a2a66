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
// <windows.h> comes with platform/win32_common.h.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/command_line.h"
#include "common/errors.h"
#include "common/utf16.h"
#include "platform/platform.h"
#include "platform/win32_common.h"

// The image's own DOS header, placed at its base address by the linker.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace talvor::platform {
namespace {

using win32::handleOf;
using win32::kMaxTransfer;
using win32::narrow;
using win32::native;
using win32::systemPath;
using win32::wide;

// Attribute bits of the entries that a search passes over: hidden, system,
// volume label and directory.
constexpr DWORD kSkippedAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | 0x8 | FILE_ATTRIBUTE_DIRECTORY;

// Text goes out in pieces of at most this many code units: older consoles
// refuse very large writes, and the conversion's counts are ints.
constexpr std::size_t kMaxTextPiece = 16384;
// The longest path the system knows, in code units.
constexpr std::size_t kLongestPath = 32768;

HANDLE standardOutput = INVALID_HANDLE_VALUE;
bool standardOutputIsConsole = false;

bool isUsableHandle(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != FALSE;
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

}  // namespace

namespace win32 {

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
//
// The files of a run in one folder share their directory part, which the
// process's current folders (never changed by the run) make absolute the
// same way each time: each thread keeps the last one it made.
std::wstring systemPath(std::string_view path) {
  const std::size_t directoryLength = directoryPartLength(path, pathStyle());
  thread_local std::string lastDirectory;
  thread_local std::wstring lastFolder;  // lastDirectory made absolute, ending in "\\"
  const std::string_view directoryPart = path.substr(0, directoryLength);
  if (!lastFolder.empty() && directoryPart == lastDirectory) {
    return lastFolder + wide(path.substr(directoryLength));
  }
  std::wstring directory = wide(directoryPart);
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
  lastDirectory = directoryPart;
  lastFolder = result;
  result += wide(path.substr(directoryLength));
  return result;
}

}  // namespace win32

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
  // The file system's handler of the console's Ctrl+C, Ctrl+Break and close,
  // which waits for a save's step, is installed when it is first had.
  (void)systemFileSystem();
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

void writeStandardOutputText(PendingText& text, std::size_t size) {
  writeStandardOutput(text.data, size);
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

SystemFileSearch::SystemFileSearch(const std::string& pattern) {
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
  keepPending(&entry);
}

void SystemFileSearch::keepPending(const void* found) noexcept {
  const auto& entry = *static_cast<const WIN32_FIND_DATAW*>(found);
  static_assert(sizeof pending_ == sizeof entry.cFileName);
  if (isAccepted(entry)) {
    std::memcpy(pending_, entry.cFileName, sizeof pending_);
    havePending_ = true;
  }
}

SystemFileSearch::~SystemFileSearch() {
  if (handle_ != nullptr) {
    FindClose(static_cast<HANDLE>(handle_));
  }
}

bool SystemFileSearch::next(std::string& name) {
  for (;;) {
    if (havePending_) {
      // Passed only once handed out: a name that finds no memory is there
      // for the next call.
      name = narrow(pending_);
      havePending_ = false;
      return true;
    }
    if (handle_ == nullptr) {
      return false;
    }
    WIN32_FIND_DATAW entry;
    if (!FindNextFileW(static_cast<HANDLE>(handle_), &entry)) {
      // The folder's end, or a listing that failed part-way, which is
      // never taken for its end.
      const DWORD error = GetLastError();
      if (error != ERROR_NO_MORE_FILES) {
        failure_ = {error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY
                        ? Failure::kNoResources
                        : Failure::kOther,
                    static_cast<int>(error)};
      }
      FindClose(static_cast<HANDLE>(handle_));
      handle_ = nullptr;
      return false;
    }
    keepPending(&entry);
  }
}

namespace {

// Closes a search handle when it goes.
struct SearchCloser {
  void operator()(HANDLE handle) const noexcept { FindClose(handle); }
};
using SearchHandle = std::unique_ptr<void, SearchCloser>;

// Starts a search for `pattern` in the folder at `folder` (a system path
// ending in "\"); null with no error where nothing matches.
SearchHandle startSearch(const std::wstring& folder, const std::wstring& pattern,
                         WIN32_FIND_DATAW& entry, bool& failed) {
  const HANDLE handle = FindFirstFileExW((folder + pattern).c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, 0);
  failed = handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND;
  return SearchHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

}  // namespace

bool win32::listFolderAt(const std::wstring& folder, std::string_view namePattern,
                         FolderListing& listing, DWORD& error) {
  WIN32_FIND_DATAW entry;
  bool failed = false;
  // The files, as a search of one folder finds them: the pattern goes to
  // the system as it is.
  for (SearchHandle search = startSearch(folder, wide(namePattern), entry, failed); search;) {
    if (isAccepted(entry)) {
      listing.files.push_back(narrow(entry.cFileName));
    }
    if (!FindNextFileW(search.get(), &entry)) {
      failed = GetLastError() != ERROR_NO_MORE_FILES;
      break;
    }
  }
  if (failed) {
    error = GetLastError();
    return false;
  }
  constexpr DWORD kPassedOverFolder =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_REPARSE_POINT;
  for (SearchHandle search = startSearch(folder, L"*", entry, failed); search;) {
    const std::wstring_view name = entry.cFileName;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (entry.dwFileAttributes & kPassedOverFolder) == 0 && name != L"." && name != L"..") {
      listing.folders.push_back(narrow(name));
    }
    if (!FindNextFileW(search.get(), &entry)) {
      failed = GetLastError() != ERROR_NO_MORE_FILES;
      break;
    }
  }
  if (failed) {
    error = GetLastError();
    return false;
  }
  return true;
}

void allowManyOpenFiles() noexcept {}

std::size_t filesThatMayBeOpen() noexcept {
  return SIZE_MAX;  // handles are limited only by memory
}

// ---- threads ----

// The system frees a thread's stack when it ends.
struct WorkerThread::State {
  std::thread thread;
};

WorkerThread::WorkerThread(std::function<void()> body) : state_(std::make_unique<State>()) {
  state_->thread = std::thread(std::move(body));
}

WorkerThread::WorkerThread(WorkerThread&&) noexcept = default;

WorkerThread::~WorkerThread() {
  join();
}

void WorkerThread::join() noexcept {
  if (state_ && state_->thread.joinable()) {
    state_->thread.join();
  }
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
