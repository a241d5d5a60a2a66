// Windows implementation of runProgram: CreateProcessA with both output
// streams captured through pipes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "support/process.h"

namespace talvor::test {
namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  HANDLE* out() {
    reset();
    return &h_;
  }
  void reset() {
    if (h_ != nullptr) {
      CloseHandle(h_);
      h_ = nullptr;
    }
  }

 private:
  HANDLE h_ = nullptr;
};

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + " failed with error " + std::to_string(GetLastError()));
}

// A pipe whose write end the child inherits.
void makePipe(Handle& readEnd, Handle& writeEnd) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 0) ||
      !SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0)) {
    fail("CreatePipe");
  }
}

void drain(HANDLE pipe, std::string& into) {
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    into.append(buffer, n);
  }
}

// Each token in double quotes, which the program's splitter drops; it has no
// escape character, so a token cannot hold a double quote itself. An empty
// token becomes "", which the splitter skips as no argument at all.
std::string quotedCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line;
  auto add = [&line](const std::string& token) {
    if (token.find('"') != std::string::npos) {
      throw std::invalid_argument("a command-line token cannot hold a double quote: " + token);
    }
    if (!line.empty()) {
      line += ' ';
    }
    line += '"' + token + '"';
  };
  add(program);
  for (const std::string& arg : args) {
    add(arg);
  }
  return line;
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
  if (options.inChild || options.whileRunning) {
    throw std::logic_error("RunOptions::inChild and whileRunning are not available on Windows");
  }
  Handle outRead, outWrite, errRead, errWrite;
  makePipe(errRead, errWrite);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (options.closeStdout) {
    // No handle at all: GetStdHandle gives the child a null handle.
  } else if (options.stdoutPath.empty()) {
    makePipe(outRead, outWrite);
  } else {
    const HANDLE file =
        options.stdoutReadOnly
            ? CreateFileA(options.stdoutPath.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)
            : CreateFileA(options.stdoutPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      fail("CreateFileA " + options.stdoutPath);
    }
    *outWrite.out() = file;
  }
  Handle input(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = outWrite.get();
  startup.hStdError = errWrite.get();
  std::string commandLine =
      options.rawCommandLine.empty() ? quotedCommandLine(program, args) : options.rawCommandLine;
  PROCESS_INFORMATION child{};
  if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str(),
                      &startup, &child)) {
    fail("CreateProcessA " + program);
  }
  Handle process(child.hProcess);
  Handle thread(child.hThread);
  // Only the child holds the write ends now, so the reads end when it does.
  outWrite.reset();
  errWrite.reset();
  input.reset();

  RunResult result;
  std::thread errReader([&] { drain(errRead.get(), result.err); });
  if (outRead.get() != nullptr) {
    drain(outRead.get(), result.out);
  }
  errReader.join();
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    fail("GetExitCodeProcess");
  }
  // Status codes with both severity bits set are crashes (access violation
  // and the like), the counterpart of a signal.
  if ((code & 0xC0000000u) == 0xC0000000u) {
    result.signal = static_cast<int>(code);
  } else {
    result.exitStatus = static_cast<int>(code);
  }
  return result;
}

}  // namespace talvor::test
