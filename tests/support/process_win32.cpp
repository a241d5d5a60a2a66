// Windows implementation of runProgram: CreateProcessW with both output
// streams captured through pipes.
//
// The arguments, the raw command line and the paths of RunOptions are UTF-8,
// and reach the child in UTF-16, so that a test can hand it names that the
// ANSI code page cannot spell.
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
#include "support/windows_support.h"

namespace talvor::test {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + " failed with error " + std::to_string(GetLastError()));
}

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) {
    return {};
  }
  const auto length = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
  if (n <= 0) {
    throw std::invalid_argument("not UTF-8: " + utf8);
  }
  std::wstring units(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, units.data(), n) !=
      n) {
    fail("MultiByteToWideChar");
  }
  return units;
}

// A pipe whose write end the child inherits, holding `bytes` (the
// system's own size when 0).
void makePipe(Handle& readEnd, Handle& writeEnd, DWORD bytes = 0) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, bytes)) {
    fail("CreatePipe");
  }
  readEnd.reset(read);
  writeEnd.reset(write);
  if (!SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0)) {
    fail("SetHandleInformation");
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
    makePipe(outRead, outWrite, static_cast<DWORD>(options.stdoutPipeBytes));
  } else {
    const std::wstring path = wide(options.stdoutPath);
    const HANDLE file =
        options.stdoutReadOnly
            ? CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
            : CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      fail("CreateFileW " + options.stdoutPath);
    }
    outWrite.reset(file);
  }
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = outWrite.get();
  startup.hStdError = errWrite.get();
  std::wstring commandLine = wide(options.rawCommandLine.empty() ? quotedCommandLine(program, args)
                                                                 : options.rawCommandLine);
  const std::wstring folder = wide(options.workingDirectory);
  PROCESS_INFORMATION child{};
  if (!startProcess(wide(program), commandLine, true, options.oneProcessor ? CREATE_SUSPENDED : 0,
                    folder.empty() ? nullptr : folder.c_str(), startup, child)) {
    fail("CreateProcessW " + program);
  }
  Handle process(child.hProcess);
  Handle thread(child.hThread);
  if (options.oneProcessor) {
    // Pinned before its first instruction, so that it sees one processor.
    if (!SetProcessAffinityMask(process.get(), 1)) {
      TerminateProcess(process.get(), 125);
      fail("SetProcessAffinityMask");
    }
    ResumeThread(thread.get());
  }
  // Only the child holds the write ends now, so the reads end when it does.
  outWrite.reset();
  errWrite.reset();
  input.reset();

  RunResult result;
  std::thread errReader([&] { drain(errRead.get(), result.err); });
  if (options.whileRunningOnWindows) {
    try {
      options.whileRunningOnWindows(process.get(), outRead.get());
    } catch (...) {
      // The child is not left held on a pipe that nobody reads.
      TerminateProcess(process.get(), 125);
      if (outRead.get() != nullptr) {
        drain(outRead.get(), result.out);
      }
      errReader.join();
      throw;
    }
  }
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
