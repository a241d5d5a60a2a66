#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "support/process.h"
#include "support/watchdog.h"

namespace talvor::test {
namespace {

void drain(int fd, std::string& into, bool& open, std::mutex& lock) {
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    const std::lock_guard<std::mutex> hold(lock);
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    open = false;
  }
}

// What the child `pid` waits in, thread by thread: its state and the
// kernel function it sleeps in (/proc/<pid>/task/<tid>/stat and wchan).
std::string childThreads(pid_t pid) {
  std::ostringstream where;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    std::ifstream wchan(task.path() / "wchan");
    std::string sleepsIn;
    std::getline(wchan, sleepsIn);
    where << " [thread " << task.path().filename().string() << ": state "
          << (close != std::string::npos && close + 2 < line.size() ? line.substr(close + 2, 1)
                                                                    : "?")
          << ", in " << (sleepsIn.empty() || sleepsIn == "0" ? "(running)" : sleepsIn) << "]";
  }
  return where.str();
}

// The end of `text`, for a report.
std::string tailOf(const std::string& text) {
  constexpr std::size_t kShown = 300;
  return text.size() <= kShown ? text : "..." + text.substr(text.size() - kShown);
}

// How long one run of the program may take before its watchdog ends it:
// the longest run of the tests takes a few seconds; under a wrapper
// (valgrind) every run is many times slower.
constexpr double kRunSeconds = 30;
constexpr double kWrappedFactor = 20;

}  // namespace

void useOneProcessor() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) {
    _exit(125);
  }
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
  if (options.whileRunningOnWindows || options.stdoutPipeBytes != 0) {
    throw std::logic_error(
        "RunOptions::whileRunningOnWindows and stdoutPipeBytes are not available on POSIX");
  }
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argvStrings{program};
  const char* wrapper = std::getenv("TALVOR_EXE_WRAPPER");
  if (wrapper != nullptr && wrapper[0] != '\0') {
    argvStrings.insert(argvStrings.begin(), wrapper);
  }
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    if (options.closeStdout) {
      close(STDOUT_FILENO);
    } else if (!options.stdoutPath.empty()) {
      const int flags = options.stdoutReadOnly ? O_RDONLY | O_CREAT : O_WRONLY | O_CREAT | O_TRUNC;
      const int fd = open(options.stdoutPath.c_str(), flags, 0644);
      dup2(fd, STDOUT_FILENO);
      close(fd);
    } else {
      dup2(outPipe[1], STDOUT_FILENO);
    }
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
      _exit(126);
    }
    if (options.oneProcessor) {
      useOneProcessor();
    }
    if (options.inChild) {
      options.inChild();
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult result;
  // A run that hangs is ended, with a report of where the child waits and
  // what it printed last.
  std::mutex outputLock;
  std::string command;
  for (const std::string& arg : argvStrings) {
    command += (command.empty() ? "" : " ") + arg;
  }
  std::optional<Watchdog> watchdog;
  watchdog.emplace(
      "the run of `" + tailOf(command) + "` (pid " + std::to_string(pid) + ")",
      scaledBound(wrapper != nullptr && wrapper[0] != '\0' ? kRunSeconds * kWrappedFactor
                                                           : kRunSeconds),
      [&] {
        const std::lock_guard<std::mutex> hold(outputLock);
        return "the child's threads:" + childThreads(pid) + "; its standard output ends \"" +
               tailOf(result.out) + "\"; its standard error \"" + tailOf(result.err) + "\"";
      },
      [pid] { kill(pid, SIGKILL); });
  if (options.whileRunning) {
    options.whileRunning(static_cast<int>(pid), outPipe[0]);
  }
  bool outOpen = true;
  bool errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0},
                     {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      drain(outPipe[0], result.out, outOpen, outputLock);
    }
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      drain(errPipe[0], result.err, errOpen, outputLock);
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  // Ended, and not yet reaped, so that its process id is not another's
  // when the watchdog is let go.
  siginfo_t ended{};
  while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  const std::string expiry = watchdog->expiry();
  watchdog.reset();
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.maxRssKiB = usage.ru_maxrss;
  if (!expiry.empty()) {
    ADD_FAILURE() << expiry;
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace talvor::test
