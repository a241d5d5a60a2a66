// Runs the converter as a child process and collects what it printed.
#ifndef TALVOR_TESTS_SUPPORT_PROCESS_H_
#define TALVOR_TESTS_SUPPORT_PROCESS_H_

#include <functional>
#include <string>
#include <vector>

namespace talvor::test {

struct RunResult {
  int exitStatus = -1;  // the exit status, or -1 when the child did not exit normally
  int signal = 0;       // the signal that ended the child, if any
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
  long maxRssKiB = 0;   // the child's peak resident memory in KiB (POSIX)
};

struct RunOptions {
  // Folder the child starts in; the caller's when empty.
  std::string workingDirectory;
  // The child may run on the first processor only, so that the run has one
  // worker and no threads (its affinity, set before it starts).
  bool oneProcessor = false;
  // Run in the child just before the program starts (POSIX only): limits,
  // closed descriptors and the like.
  std::function<void()> inChild;
  // Standard output goes to this file instead of being captured.
  std::string stdoutPath;
  // With stdoutPath: the file is opened for reading only, so that every write
  // to standard output fails.
  bool stdoutReadOnly = false;
  // The child starts with no standard output at all.
  bool closeStdout = false;
  // Windows only: the command line exactly as the child receives it, in place
  // of the one made of the program's name and `args`.
  std::string rawCommandLine;
  // Run in the test once the child has started, before its standard output
  // is read (POSIX only): it gets the child's process id and the descriptor
  // that its captured standard output is read from, which it may look at
  // (poll, FIONREAD) but not read. Signals, folder swaps and slow readers.
  std::function<void(int pid, int stdoutFd)> whileRunning;
  // Windows only: the captured standard output goes through a pipe that
  // holds this many bytes (the system's own size when 0). A write that
  // would leave more than that unread waits until the test reads (under
  // Wine exactly; Windows takes the size as a suggestion).
  unsigned long stdoutPipeBytes = 0;
  // Windows only, what whileRunning is on POSIX: run in the test once the
  // child has started, before its standard output is read, with the child's
  // process handle and the read end of its captured standard output (both
  // HANDLEs), which it may look at (PeekNamedPipe) but not read.
  std::function<void(void* process, void* stdoutPipe)> whileRunningOnWindows;
};

#ifndef _WIN32
// In the child (RunOptions::inChild): one processor, as with
// RunOptions::oneProcessor. Exits with status 125 when that is not possible.
void useOneProcessor();
#endif

// Runs `program` with `args` (not including the program's own name).
//
// When the environment variable TALVOR_EXE_WRAPPER names a program, that
// program is run instead, with `program` as its first argument (POSIX): the
// test that runs the end-to-end tests under valgrind sets it.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = {});

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_PROCESS_H_
