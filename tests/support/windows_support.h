// What the Windows tests need that Windows alone has: files made, read,
// listed and removed through the wide functions with extended-length paths,
// so that every name is taken as it is (trailing dots and spaces, device
// names) at any length, whatever the code page; a console without a window
// whose text can be read back; and a handler that lets console events pass.
// Built for Windows only.
#ifndef TALVOR_TESTS_SUPPORT_WINDOWS_SUPPORT_H_
#define TALVOR_TESTS_SUPPORT_WINDOWS_SUPPORT_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"

namespace talvor::test {

// ---- files by their exact names ----

// The UTF-8 that the test harness takes for arguments, and back.
std::string utf8(std::wstring_view text);
std::wstring fromUtf8(std::string_view bytes);

// "\\?\" and the absolute path with backslashes only.
std::wstring exact(const std::filesystem::path& absolute);

// Writes `data` as the whole file at `path`, which it creates or empties
// (a failure fails the test).
void writeWide(const std::filesystem::path& path, const Bytes& data);
// The file's bytes; nothing when it cannot be opened.
std::optional<Bytes> readWide(const std::filesystem::path& path);
// Creates the folder and every missing folder above it.
void makeFolders(const std::filesystem::path& folder);
// The names in `folder` but "." and "..", in the order the file system gives
// them, which is the order of the program's search too.
std::vector<std::wstring> listedNames(const std::filesystem::path& folder);
// The same names, sorted.
std::vector<std::wstring> namesIn(const std::filesystem::path& folder);
// Removes the folder with everything in it, names and lengths of every kind.
void removeTree(const std::filesystem::path& folder);

// An open handle, closed when it goes.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE handle = nullptr) {
    if (valid()) {
      CloseHandle(handle_);
    }
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

// Holds a file open with no sharing, so that no other process can open it.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::filesystem::path& path)
      : file_(CreateFileW(exact(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr)) {}
  bool held() const { return file_.valid(); }

 private:
  Handle file_;
};

// ---- starting programs ----

// CreateProcessW with the standard handles of `startup` inherited when
// `inherit` is set. Wine now and then fails a start with ERROR_INTERNAL_ERROR:
// the new process ended before its first instruction (most often while many
// programs start at once), so nothing of it ran, and the start is tried again,
// three times in all. A program that started is never started twice.
bool startProcess(const std::wstring& program, std::wstring& commandLine, bool inherit, DWORD flags,
                  const wchar_t* folder, STARTUPINFOW& startup, PROCESS_INFORMATION& child);

// ---- a pipe that holds a child ----

// Waits until more than `bytes` wait unread in `pipe` (PeekNamedPipe), with
// a short pause between looks: a child that writes to a pipe which holds
// `bytes` is then held in that write until the test reads. False when
// `process` ends first, or after a minute.
bool waitUntilPipeHoldsMore(HANDLE pipe, DWORD bytes, HANDLE process);
// What waits unread in `pipe`, which stays there.
std::string unreadInPipe(HANDLE pipe);

// ---- a console ----

// A console without a window, whose text can be read back: a cmd.exe that
// waits on its input owns it, and this process attaches to it, so that the
// program it starts writes to a real console.
class HiddenConsole {
 public:
  // `program` (in UTF-8) is what start() and run() start.
  explicit HiddenConsole(std::string program);
  ~HiddenConsole();
  HiddenConsole(const HiddenConsole&) = delete;
  HiddenConsole& operator=(const HiddenConsole&) = delete;

  bool ready() const { return screen_.valid(); }

  // Starts the program in `folder` with the console as its standard output
  // and error, with the creation flags `flags`; returns the process.
  PROCESS_INFORMATION start(const std::vector<std::wstring>& args,
                            const std::filesystem::path& folder, DWORD flags = 0);

  // Runs the program as start() does and returns its exit status.
  DWORD run(const std::vector<std::wstring>& args, const std::filesystem::path& folder);

  // The console's text in UTF-8: its rows up to the cursor, each without its
  // trailing blanks and ended by "\n".
  std::string text() const;

 private:
  std::string program_;
  Handle ownerInputEnd_;
  Handle owner_;
  Handle screen_;
  bool attached_ = false;
};

// While it lives, this process's handler takes every console event, which
// would otherwise end it.
class ConsoleEventsIgnored {
 public:
  ConsoleEventsIgnored() { SetConsoleCtrlHandler(&take, TRUE); }
  ~ConsoleEventsIgnored() { SetConsoleCtrlHandler(&take, FALSE); }
  ConsoleEventsIgnored(const ConsoleEventsIgnored&) = delete;
  ConsoleEventsIgnored& operator=(const ConsoleEventsIgnored&) = delete;

 private:
  static BOOL WINAPI take(DWORD) { return TRUE; }
};

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_WINDOWS_SUPPORT_H_
