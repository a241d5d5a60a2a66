// The operating-system layer. Everything the converter needs from the system
// goes through this header and file_system.h: the process, the console and
// big buffers here, with the system's search of a folder that
// FileSystem::searchFiles hands out; every call on files and folders there.
// platform_posix.cpp and file_system_posix.cpp implement them for POSIX,
// platform_win32.cpp and file_system_win32.cpp for Windows, and CMake builds
// the ones that fit the target; file_io.cpp holds the loops that move bytes,
// the same on both. The program's own rules over the file system are in
// files/.
//
// This layer depends on common/ alone.
#ifndef TALVOR_PLATFORM_PLATFORM_H_
#define TALVOR_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "common/path_rules.h"
#include "platform/file_system.h"

namespace talvor::platform {

// Called once at start-up, before anything else of this layer: notes whether
// standard output is usable (and on Windows whether it is a console), and
// makes failed writes come back as errors instead of signals.
void initializeProcess();

// The program's arguments, without its own name, counted up to the first
// empty one.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Path rules of this platform (delimiters, separator).
const PathStyle& pathStyle();

// The executable's file name without its directory.
std::string moduleName(const char* argv0);

// The first byte of the executable's image in memory.
const void* imageBase() noexcept;

// A code address as the error report shows it: its offset from imageBase(),
// so it stays the same from run to run.
std::uint32_t reportedCodeAddress(const void* address) noexcept;

// A thread of the run's own, joined when the object goes, whose stack the
// process gives back to the system once the thread has ended: the C library
// would keep it for a later thread, and where the address space is limited
// (ulimit -v) a file converted alone after the workers have ended must have
// what one worker's run has. Where the address space is limited, the stack
// is 256 KiB. Raises std::system_error, or std::bad_alloc, where the thread
// cannot be made.
class WorkerThread {
 public:
  explicit WorkerThread(std::function<void()> body);
  ~WorkerThread();
  WorkerThread(WorkerThread&&) noexcept;
  WorkerThread& operator=(WorkerThread&&) = delete;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Waits for the thread to end, and gives back its stack.
  void join() noexcept;

  struct State;  // each platform's own

 private:
  std::unique_ptr<State> state_;
};

// The number of processors this process may run on (its affinity mask, so
// that `taskset -c 0` means one), at least 1.
unsigned availableProcessors() noexcept;

// How many files the process may have open at once (POSIX: the soft limit
// RLIMIT_NOFILE); SIZE_MAX where the system sets no such limit.
std::size_t filesThatMayBeOpen() noexcept;

// Lets the process have as many files open as the system allows it (POSIX:
// the soft limit RLIMIT_NOFILE raised to the hard one), for a run over a
// tree, whose every output folder stays open while the run lives. Nothing on
// Windows, where handles are limited only by memory.
void allowManyOpenFiles() noexcept;

// Whether standard output is a terminal (a console on Windows), as it was
// at start-up.
bool standardOutputIsTerminal() noexcept;

// Writes all `size` bytes to standard output, waiting while a standard
// output set to O_NONBLOCK takes no more; raises EInOutError with the
// system's error code mapped onto the report's codes. On Windows the text is
// WTF-8, which a console gets as its characters and a file or a pipe in the
// ANSI code page ("?" for what the code page lacks).
void writeStandardOutput(const char* data, std::size_t size);

// The console's text to standard output (Console::TextWriter), raising as
// writeStandardOutput does. On POSIX in writes of a page at most, each made
// once standard output takes more, with the signals that end a run blocked
// in this thread while it is under way: a handler of one (in this thread
// while it waits, or in another) takes the text over exactly where the
// writes stopped. On Windows the text in one writeStandardOutput.
void writeStandardOutputText(PendingText& text, std::size_t size);

// Has the handler of the signals that end a run (POSIX: SIGINT, SIGTERM,
// SIGHUP) write out `text`, the console's text that waits for standard
// output, before the process ends, so that every file whose line was
// complete has it in a redirected log; null for none. The handler waits
// for a write of the text under way in another thread, and gives up where
// standard output takes nothing for a second. Nothing on Windows.
void writeOutOnSignal(PendingText* text) noexcept;

#ifndef _WIN32
// writeStandardOutputText's writes, by the rules of the handler's own side,
// which the file system's part of the layer keeps: how the last one failed.
Status writeTextTakingTurns(PendingText& text, std::size_t size) noexcept;
#endif

// Writes to standard error, ignoring any failure (last-resort diagnostics).
void writeStandardError(const char* data, std::size_t size) noexcept;

// Memory for the big buffers of a conversion, straight from the system: at
// least `size` uninitialised bytes, in large pages where the system has
// them, which makes the first touch of a big buffer much cheaper than in
// pages of 4 KiB. `data` is null when the memory cannot be had;
// releaseLargeBuffer takes back exactly what allocateLargeBuffer gave.
struct LargeBuffer {
  void* data = nullptr;
  std::size_t length = 0;  // at least the size asked for
};
LargeBuffer allocateLargeBuffer(std::size_t size) noexcept;
void releaseLargeBuffer(LargeBuffer buffer) noexcept;

// ---- directory search ----

// The system's search of one folder (FileSystem::searchFiles, which has its
// rules): only names are returned, without the directory part.
class SystemFileSearch final : public FileSearch {
 public:
  explicit SystemFileSearch(const std::string& pattern);
  ~SystemFileSearch() override;
  SystemFileSearch(const SystemFileSearch&) = delete;
  SystemFileSearch& operator=(const SystemFileSearch&) = delete;

  bool next(std::string& name) override;

 private:
#ifdef _WIN32
  // Keeps the name of the entry `found` (a WIN32_FIND_DATAW) for next(),
  // where the search takes it.
  void keepPending(const void* found) noexcept;
  void* handle_ = nullptr;  // the search handle, or null once closed
  bool havePending_ = false;
  wchar_t pending_[260] = {};  // the entry's name, as the system gives it (MAX_PATH)
#else
  // The names in one buffer, each ended by a NUL, and where each starts, in
  // the order given: a folder of a million files takes some 8 bytes a name
  // beyond the name itself.
  void addName(std::string_view name);
  std::string names_;
  std::vector<std::size_t> starts_;
  std::size_t index_ = 0;
#endif
};

#ifdef _WIN32
// ---- Windows paths ----

// The extended-length form of an absolute path as GetFullPathNameW gives it,
// which the system takes as it is and at any length: "C:\x" becomes
// "\\?\C:\x", a share "\\server\share\x" becomes "\\?\UNC\server\share\x",
// a device path "\\.\C:\x" becomes "\\?\C:\x", and a path in that form stays.
std::wstring extendedLengthPath(std::wstring_view fullPath);
#endif

}  // namespace talvor::platform

#endif  // TALVOR_PLATFORM_PLATFORM_H_
