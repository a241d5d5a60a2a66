// POSIX implementation of the operating-system layer.
//
// "/" plays the role of the Windows backslash; ":" is an ordinary byte. The
// directory search lists the pattern's directory and matches its names with
// "*" and "?", skipping what a Windows search would hide (names starting with
// ".") or skip (anything that is not a regular file once links are followed),
// and returns the names in byte order so that runs are repeatable.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "common/errors.h"
#include "common/wildcard.h"
#include "platform/platform.h"

extern "C" char __executable_start;  // provided by the linker

namespace talvor::platform {
namespace {

bool standardOutputOpen = true;

// The codes of the report: the Windows system error codes that have texts of
// their own, and the raw errno value for anything else.
int reportCode(int error) {
  switch (error) {
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return kErrorPathNotFound;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    default:
      return error;
  }
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};

}  // namespace

void initializeProcess() {
  // A reader that goes away must not kill the run: the write fails with
  // EPIPE and ends the run through the report. A file size limit likewise
  // turns into a failed write, so the temporary file is cleaned up.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  if (fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF) {
    standardOutputOpen = false;
  }
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc && argv[i] != nullptr && argv[i][0] != '\0'; ++i) {
    args.emplace_back(argv[i]);
  }
  return args;
}

const PathStyle& pathStyle() {
  static const PathStyle style{"/", '/', {}};
  return style;
}

std::string moduleName(const char* argv0) {
  std::string path;
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) {
    path.assign(buffer, static_cast<std::size_t>(n));
  } else if (argv0 != nullptr) {
    path = argv0;
  }
  return std::string(fileNamePart(path, pathStyle()));
}

const void* imageBase() noexcept {
  return &__executable_start;
}

void writeStandardOutput(const char* data, std::size_t size) {
  static FileCalls system;
  if (!standardOutputOpen) {
    throw EInOutError(inOutErrorMessage(kErrorNoStandardOutput));
  }
  const ConstBytes text(reinterpret_cast<const std::uint8_t*>(data), size);
  if (const int error = writeAll(system, STDOUT_FILENO, {&text, 1}); error != 0) {
    throw EInOutError(inOutErrorMessage(reportCode(error)));
  }
}

void writeStandardError(const char* data, std::size_t size) noexcept {
  static FileCalls system;
  const ConstBytes text(reinterpret_cast<const std::uint8_t*>(data), size);
  (void)writeAll(system, STDERR_FILENO, {&text, 1});
}

// ---- file calls ----

namespace {

int fd(NativeFile file) noexcept {
  return static_cast<int>(file);
}

}  // namespace

bool hasGatherWrite() noexcept {
  return true;
}

IoResult FileCalls::readAt(NativeFile file, void* buffer, std::size_t count,
                           std::uint64_t offset) noexcept {
  for (;;) {
    const ssize_t n = ::pread(fd(file), buffer, count, static_cast<off_t>(offset));
    if (n >= 0) {
      return {static_cast<std::size_t>(n), 0};
    }
    if (errno != EINTR) {
      return {0, errno};
    }
  }
}

IoResult FileCalls::writeGather(NativeFile file, std::span<const ConstBytes> pieces) noexcept {
  constexpr std::size_t kMaxPieces = std::min<std::size_t>(IOV_MAX, kPiecesPerWrite);
  iovec vectors[kMaxPieces];
  const std::size_t count = std::min(pieces.size(), kMaxPieces);
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i].iov_base = const_cast<std::uint8_t*>(pieces[i].data());
    vectors[i].iov_len = pieces[i].size();
  }
  for (;;) {
    const ssize_t n = ::writev(fd(file), vectors, static_cast<int>(count));
    if (n > 0) {
      return {static_cast<std::size_t>(n), 0};
    }
    if (n == 0) {
      return {0, EIO};  // nothing taken: never spin on it
    }
    if (errno != EINTR) {
      return {0, errno};
    }
  }
}

bool FileCalls::close(NativeFile file) noexcept {
  // A close interrupted by a signal has still released the descriptor on
  // Linux; it is not retried.
  return ::close(fd(file)) == 0 || errno == EINTR;
}

// ---- large buffers ----

namespace {

// Large buffers are whole multiples of the 2 MiB large page, so that the
// system can back all of them with large pages (on x86-64 and arm64 with
// 4 KiB base pages; elsewhere the advice is merely taken as it comes).
constexpr std::size_t kLargePage = std::size_t{2} << 20;

}  // namespace

LargeBuffer allocateLargeBuffer(std::size_t size) noexcept {
  if (size > SIZE_MAX - kLargePage) {
    return {};
  }
  const std::size_t length =
      (std::max<std::size_t>(size, 1) + kLargePage - 1) / kLargePage * kLargePage;
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    return {};
  }
#ifdef MADV_HUGEPAGE
  // Only advice: without transparent large pages the buffer simply has
  // small ones.
  ::madvise(p, length, MADV_HUGEPAGE);
#endif
  return {p, length};
}

void releaseLargeBuffer(LargeBuffer buffer) noexcept {
  if (buffer.data != nullptr) {
    ::munmap(buffer.data, buffer.length);
  }
}

// ---- directory search ----

FileSearch::FileSearch(const std::string& pattern) {
  const std::size_t dirLength = directoryPartLength(pattern, pathStyle());
  const std::string directory = pattern.substr(0, dirLength);
  const std::string namePattern = pattern.substr(dirLength);
  if (namePattern.empty()) {
    return;
  }
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory.empty() ? "." : directory.c_str()));
  if (!dir) {
    return;  // a directory that cannot be listed matches nothing
  }
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name[0] == '.' || !wildcardMatch(namePattern, name)) {
      continue;
    }
    // The entry's type, where the file system gives it, saves a stat() per
    // file; links and unknown types are followed to what they name.
#ifdef DT_REG
    if (entry->d_type == DT_REG) {
      names_.emplace_back(name);
      continue;
    }
    if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
      continue;
    }
#endif
    struct stat st;
    const std::string path = directory + std::string(name);
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names_.emplace_back(name);
    }
  }
  std::sort(names_.begin(), names_.end());
}

FileSearch::~FileSearch() = default;

bool FileSearch::next(std::string& name) {
  if (index_ >= names_.size()) {
    return false;
  }
  name = names_[index_++];
  return true;
}

// ---- input files ----

// O_NONBLOCK keeps a named pipe that took the place of a file from blocking
// the run; it has no effect on regular files.
InputFile::InputFile(const std::string& path, FileCalls& calls) : calls_(calls), file_(-1) {
  int opened = -1;
  do {
    opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (opened < 0 && errno == EINTR);
  struct stat st;
  if (opened < 0 || fstat(opened, &st) != 0) {
    if (opened >= 0) {
      ::close(opened);
    }
    throw cannotOpenFile(path);
  }
  file_ = opened;
  size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

InputFile::~InputFile() {
  (void)calls_.close(file_);
}

void InputFile::read(std::uint64_t offset, void* buffer, std::size_t count) {
  readExact(calls_, file_, buffer, count, offset);
}

// ---- output files ----
//
// The save works relative to a descriptor of the output folder (openat,
// renameat, unlinkat), so its temporary file's short name serves whatever the
// length of the folder's path and of the final name.

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

namespace {

// A descriptor of the folder at `path` ("" for the current folder) that serves
// only as the base of relative names: it needs no permission on the folder
// itself, so a folder that may be written but not listed can take outputs.
int openFolder(const std::string& path) {
  int flags = O_DIRECTORY | O_CLOEXEC;
#ifdef O_PATH
  flags |= O_PATH;
#else
  flags |= O_RDONLY;
#endif
  int opened = -1;
  do {
    opened = ::open(path.empty() ? "." : path.c_str(), flags);
  } while (opened < 0 && errno == EINTR);
  return opened;
}

}  // namespace

OutputFile::OutputFile(const std::string& finalPath, FileCalls& calls)
    : calls_(calls), finalPath_(finalPath), file_(-1) {
  const std::size_t folderLength = directoryPartLength(finalPath, pathStyle());
  name_ = finalPath.substr(folderLength);
  folder_.reset(openFolder(finalPath.substr(0, folderLength)));
  if (!folder_) {
    throw cannotCreateFile(finalPath_);
  }
  tempPath_ = createTemporaryFile([&](const std::string& name) {
    const int opened = ::openat(folder_.get(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (opened >= 0) {
      file_ = opened;
      return CreateOutcome::kCreated;
    }
    return errno == EEXIST ? CreateOutcome::kNameTaken : CreateOutcome::kFailed;
  });
  if (tempPath_.empty()) {
    throw cannotCreateFile(finalPath_);
  }
  open_ = true;
}

OutputFile::~OutputFile() {
  discard();
}

void OutputFile::discard() noexcept {
  if (open_) {
    if (file_ >= 0) {
      (void)calls_.close(file_);
      file_ = -1;
    }
    ::unlinkat(folder_.get(), tempPath_.c_str(), 0);
    open_ = false;
  }
}

void OutputFile::commit() {
  const bool closed = calls_.close(file_);
  file_ = -1;
  if (!closed) {
    discard();
    throw streamWriteError();
  }
  if (::renameat(folder_.get(), tempPath_.c_str(), folder_.get(), name_.c_str()) != 0) {
    discard();
    throw cannotCreateFile(finalPath_);
  }
  open_ = false;
}

}  // namespace talvor::platform
