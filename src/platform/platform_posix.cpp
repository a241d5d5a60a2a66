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
#include <mutex>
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
      return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
      return 5;
    default:
      return error;
  }
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};

}  // namespace

void startProcess() {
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

std::uint32_t reportedCodeAddress(const void* address) {
  const auto base = reinterpret_cast<std::uintptr_t>(&__executable_start);
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  return static_cast<std::uint32_t>(at >= base ? at - base : at);
}

void writeStandardOutput(const char* data, std::size_t size) {
  if (!standardOutputOpen) {
    throw EInOutError(inOutErrorMessage(105));
  }
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw EInOutError(inOutErrorMessage(reportCode(errno)));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void writeStandardError(const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// ---- large buffers ----

namespace {

// Large buffers are whole multiples of the 2 MiB large page, so that the
// system can back all of them with large pages (on x86-64 and arm64 with
// 4 KiB base pages; elsewhere the advice is merely taken as it comes).
constexpr std::size_t kLargePage = std::size_t{2} << 20;

// Released buffers are kept for the next requests they can hold: the next
// file's buffers are mostly of the same sizes, so a run of like files maps
// and touches its buffers once instead of once per file. A request that no
// kept buffer can hold first gives all of them back to the system, so that
// no more is held than the largest file needs.
constexpr std::size_t kKeptBuffers = 2;

struct KeptBuffers {
  std::mutex lock;
  LargeBuffer buffers[kKeptBuffers] = {};
};

KeptBuffers& keptBuffers() {
  static KeptBuffers kept;
  return kept;
}

}  // namespace

LargeBuffer allocateLargeBuffer(std::size_t size) noexcept {
  if (size > SIZE_MAX - kLargePage) {
    return {};
  }
  const std::size_t length =
      (std::max<std::size_t>(size, 1) + kLargePage - 1) / kLargePage * kLargePage;
  {
    KeptBuffers& kept = keptBuffers();
    const std::lock_guard<std::mutex> guard(kept.lock);
    LargeBuffer* best = nullptr;
    for (LargeBuffer& b : kept.buffers) {
      if (b.data != nullptr && b.length >= length && (best == nullptr || b.length < best->length)) {
        best = &b;
      }
    }
    if (best != nullptr) {
      return std::exchange(*best, LargeBuffer{});
    }
    for (LargeBuffer& b : kept.buffers) {
      if (b.data != nullptr) {
        ::munmap(b.data, b.length);
        b = {};
      }
    }
  }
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
  if (buffer.data == nullptr) {
    return;
  }
  KeptBuffers& kept = keptBuffers();
  const std::lock_guard<std::mutex> guard(kept.lock);
  // Keep it in a free place, or in place of a smaller kept one.
  LargeBuffer* slot = nullptr;
  for (LargeBuffer& b : kept.buffers) {
    if (b.data == nullptr) {
      slot = &b;
      break;
    }
    if (b.length < buffer.length && (slot == nullptr || b.length < slot->length)) {
      slot = &b;
    }
  }
  if (slot == nullptr) {
    ::munmap(buffer.data, buffer.length);
    return;
  }
  if (slot->data != nullptr) {
    ::munmap(slot->data, slot->length);
  }
  *slot = buffer;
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
InputFile::InputFile(const std::string& path) {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd_ < 0 && errno == EINTR);
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    throw EFOpenError("Cannot open file " + path);
  }
  size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

InputFile::~InputFile() {
  ::close(fd_);
}

void InputFile::read(std::uint64_t offset, void* buffer, std::size_t count) {
  auto* out = static_cast<char*>(buffer);
  while (count > 0) {
    const std::size_t chunk = std::min<std::size_t>(count, std::size_t{1} << 30);
    const ssize_t n = ::pread(fd_, out, chunk, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw EReadError(kStreamReadError);
    }
    out += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
}

// ---- output files ----

OutputFile::OutputFile(const std::string& finalPath) : finalPath_(finalPath) {
  static unsigned counter = 0;
  static const auto pid = static_cast<unsigned long>(getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath_ = temporaryPathFor(finalPath, pid, counter++, pathStyle());
    fd_ = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd_ >= 0 || errno != EEXIST) {
      break;
    }
  }
  if (fd_ < 0) {
    throw EFCreateError("Cannot create file " + finalPath);
  }
  open_ = true;
}

OutputFile::~OutputFile() {
  discard();
}

void OutputFile::discard() noexcept {
  if (open_) {
    ::close(fd_);
    ::unlink(tempPath_.c_str());
    open_ = false;
  }
}

void OutputFile::write(const void* data, std::size_t count) {
  const auto* in = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t n = ::write(fd_, in, std::min<std::size_t>(count, std::size_t{1} << 30));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw EWriteError(kStreamWriteError);
    }
    in += n;
    count -= static_cast<std::size_t>(n);
  }
}

void OutputFile::writePieces(std::span<const ConstBytes> pieces) {
  // The system spends about as much on each piece of a gather write as a
  // copy of some hundred bytes takes, so small pieces (the rows of a small
  // image) are cheaper copied into one buffer and written at once.
  constexpr std::size_t kGatherFrom = 1024;  // bytes per piece, on average
  std::size_t total = 0;
  for (const ConstBytes& piece : pieces) {
    total += piece.size();
  }
  if (total < pieces.size() * kGatherFrom) {
    ByteSink::writePieces(pieces);
    return;
  }
  constexpr std::size_t kMaxPieces = IOV_MAX < 1024 ? IOV_MAX : 1024;
  iovec vectors[kMaxPieces];
  while (!pieces.empty()) {
    std::size_t count = 0;
    for (; count < pieces.size() && count < kMaxPieces; ++count) {
      vectors[count].iov_base = const_cast<std::uint8_t*>(pieces[count].data());
      vectors[count].iov_len = pieces[count].size();
    }
    pieces = pieces.subspan(count);
    // Short writes resume where they stopped, within a piece if need be.
    iovec* next = vectors;
    std::size_t left = count;
    while (left > 0) {
      const ssize_t n = ::writev(fd_, next, static_cast<int>(left));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 || (n == 0 && next->iov_len > 0)) {
        throw EWriteError(kStreamWriteError);
      }
      auto done = static_cast<std::size_t>(n);
      while (left > 0 && done >= next->iov_len) {
        done -= next->iov_len;
        ++next;
        --left;
      }
      if (left > 0) {
        next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + done;
        next->iov_len -= done;
      }
    }
  }
}

void OutputFile::commit() {
  // close() reports the write errors that some file systems only detect then.
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) {
    ::unlink(tempPath_.c_str());
    open_ = false;
    throw EWriteError(kStreamWriteError);
  }
  if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
    ::unlink(tempPath_.c_str());
    open_ = false;
    throw EFCreateError("Cannot create file " + finalPath_);
  }
  open_ = false;
}

}  // namespace talvor::platform
