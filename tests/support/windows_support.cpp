#include "support/windows_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

namespace talvor::test {

namespace fs = std::filesystem;

// ---- files by their exact names ----

std::string utf8(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const auto length = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(std::max(n, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, bytes.data(), n, nullptr, nullptr);
  return bytes;
}

std::wstring fromUtf8(std::string_view bytes) {
  if (bytes.empty()) {
    return {};
  }
  const auto length = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, nullptr, 0);
  std::wstring text(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, text.data(), n);
  return text;
}

// "\\?\" and the absolute path with backslashes only.
std::wstring exact(const fs::path& absolute) {
  std::wstring path = absolute.wstring();
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return L"\\\\?\\" + path;
}

void writeWide(const fs::path& path, const Bytes& data) {
  const Handle file(CreateFileW(exact(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.valid()) << utf8(path.wstring()) << ": error " << GetLastError();
  DWORD written = 0;
  ASSERT_TRUE(
      WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
      written == data.size())
      << utf8(path.wstring());
}

// The file's bytes; nothing when it cannot be opened.
std::optional<Bytes> readWide(const fs::path& path) {
  const Handle file(CreateFileW(exact(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file.valid() || !GetFileSizeEx(file.get(), &size)) {
    return std::nullopt;
  }
  Bytes data(static_cast<std::size_t>(size.QuadPart));
  DWORD read = 0;
  if (!ReadFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &read, nullptr) ||
      read != data.size()) {
    return std::nullopt;
  }
  return data;
}

// Creates the folder and every missing folder above it.
void makeFolders(const fs::path& folder) {
  if (GetFileAttributesW(exact(folder).c_str()) != INVALID_FILE_ATTRIBUTES) {
    return;
  }
  makeFolders(folder.parent_path());
  ASSERT_TRUE(CreateDirectoryW(exact(folder).c_str(), nullptr))
      << utf8(folder.wstring()) << ": error " << GetLastError();
}

// The names in `folder` but "." and "..", in the order the file system gives
// them, which is the order of the program's search too.
std::vector<std::wstring> listedNames(const fs::path& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry;
  const HANDLE first = FindFirstFileExW((exact(folder) + L"\\*").c_str(), FindExInfoBasic, &entry,
                                        FindExSearchNameMatch, nullptr, 0);
  if (first == INVALID_HANDLE_VALUE) {
    return names;
  }
  const std::unique_ptr<void, decltype(&FindClose)> search(first, &FindClose);
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") {
      names.push_back(name);
    }
  } while (FindNextFileW(search.get(), &entry));
  return names;
}

std::vector<std::wstring> namesIn(const fs::path& folder) {
  std::vector<std::wstring> names = listedNames(folder);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes the folder with everything in it, names and lengths of every kind.
void removeTree(const fs::path& folder) {
  for (const std::wstring& name : listedNames(folder)) {
    const fs::path entry = folder / name;
    if ((GetFileAttributesW(exact(entry).c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      removeTree(entry);
    } else {
      SetFileAttributesW(exact(entry).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(exact(entry).c_str());
    }
  }
  RemoveDirectoryW(exact(folder).c_str());
}

// ---- starting programs ----

bool startProcess(const std::wstring& program, std::wstring& commandLine, bool inherit, DWORD flags,
                  const wchar_t* folder, STARTUPINFOW& startup, PROCESS_INFORMATION& child) {
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                       inherit ? TRUE : FALSE, flags, nullptr, folder, &startup, &child)) {
      return true;
    }
    if (attempt == 3 || GetLastError() != ERROR_INTERNAL_ERROR) {
      return false;
    }
  }
}

// ---- a pipe that holds a child ----

bool waitUntilPipeHoldsMore(HANDLE pipe, DWORD bytes, HANDLE process) {
  for (int looks = 0; looks < 60000; ++looks) {
    DWORD unread = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &unread, nullptr)) {
      return false;
    }
    if (unread > bytes) {
      return true;
    }
    if (WaitForSingleObject(process, 1) != WAIT_TIMEOUT) {
      return false;  // ended, the pipe not full
    }
  }
  return false;
}

std::string unreadInPipe(HANDLE pipe) {
  DWORD unread = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &unread, nullptr)) {
    return {};
  }
  std::string text(unread, '\0');
  DWORD copied = 0;
  if (!PeekNamedPipe(pipe, text.data(), unread, &copied, nullptr, nullptr)) {
    return {};
  }
  text.resize(copied);
  return text;
}

// ---- a console ----

namespace {

// What a child gets for its standard input, and for its output and error.
STARTUPINFOW standardHandles(HANDLE input, HANDLE output) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  return startup;
}

}  // namespace

HiddenConsole::HiddenConsole(std::string program) : program_(std::move(program)) {
  FreeConsole();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    return;
  }
  const Handle ownerInput(readEnd);
  ownerInputEnd_.reset(writeEnd);
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  const Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr));
  STARTUPINFOW startup = standardHandles(ownerInput.get(), nul.get());
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring shell = std::wstring(system, n < MAX_PATH ? n : 0) + L"\\cmd.exe";
  std::wstring line = L"cmd.exe /q /k";
  PROCESS_INFORMATION owner{};
  if (!startProcess(shell, line, true, CREATE_NO_WINDOW, nullptr, startup, owner)) {
    return;
  }
  owner_.reset(owner.hProcess);
  CloseHandle(owner.hThread);
  // The console is there once the shell has started.
  for (int tries = 0; tries < 1000 && !attached_; ++tries) {
    attached_ = AttachConsole(owner.dwProcessId) != FALSE;
    if (!attached_) {
      Sleep(10);
    }
  }
  if (attached_) {
    screen_.reset(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              nullptr));
  }
}

HiddenConsole::~HiddenConsole() {
  screen_.reset();
  if (attached_) {
    FreeConsole();
  }
  ownerInputEnd_.reset();  // the shell ends with its input
  if (owner_.valid() && WaitForSingleObject(owner_.get(), 10000) != WAIT_OBJECT_0) {
    TerminateProcess(owner_.get(), 1);
  }
}

PROCESS_INFORMATION HiddenConsole::start(const std::vector<std::wstring>& args,
                                         const fs::path& folder, DWORD flags) {
  const std::wstring program = fromUtf8(program_);
  std::wstring line = L"\"" + program + L"\"";
  for (const std::wstring& arg : args) {
    line += L" \"" + arg + L"\"";
  }
  STARTUPINFOW startup = standardHandles(nullptr, screen_.get());
  PROCESS_INFORMATION child{};
  const std::wstring directory = folder.wstring();
  if (!startProcess(program, line, true, flags, directory.c_str(), startup, child)) {
    throw std::runtime_error("CreateProcessW failed with error " + std::to_string(GetLastError()));
  }
  CloseHandle(child.hThread);
  return child;
}

DWORD HiddenConsole::run(const std::vector<std::wstring>& args, const fs::path& folder) {
  const Handle process(start(args, folder).hProcess);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

std::string HiddenConsole::text() const {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(screen_.get(), &info)) {
    return "(no screen buffer)";
  }
  std::string text;
  std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
  for (SHORT y = 0; y < info.dwCursorPosition.Y + (info.dwCursorPosition.X > 0 ? 1 : 0); ++y) {
    DWORD read = 0;
    ReadConsoleOutputCharacterW(screen_.get(), row.data(), static_cast<DWORD>(row.size()),
                                COORD{0, y}, &read);
    const std::wstring_view cells(row.data(), read);
    text += utf8(cells.substr(0, cells.find_last_not_of(L' ') + 1)) + "\n";
  }
  return text;
}

}  // namespace talvor::test
