// POSIX implementation of the operating-system layer.
//
// "/" plays the role of the Windows backslash; ":" is an ordinary byte. The
// directory search lists the pattern's directory and matches its names with
// "*" and "?", skipping what a Windows search would hide (names starting with
// ".") or skip (anything that is not a regular file once links are followed),
// and returns the names in byte order so that runs are repeatable; a name
// without wildcards is looked up directly, by the same rules. A listing that
// fails part-way gives no name and tells its failure.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/wildcard.h"
#include "platform/platform.h"

extern "C" char __executable_start;  // provided by the linker

namespace talvor::platform {
namespace {

// The stack of a worker thread where the address space is limited.
constexpr std::size_t kLimitedStack = std::size_t{256} << 10;

bool standardOutputOpen = true;
bool standardOutputTerminal = false;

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
  // The file system's handler of SIGINT, SIGTERM and SIGHUP, which removes
  // the saves' named temporary files, is installed when it is first had.
  (void)systemFileSystem();
  rlimit addressSpace{};
  const bool spaceLimited =
      getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY;
#ifdef M_TRIM_THRESHOLD
  if (spaceLimited) {
    // Where the address space is limited (ulimit -v), what is freed goes
    // back to the system at once: memory that the heap kept after the
    // workers' files would be missing for a file converted alone. The
    // thresholds are set, not left to the allocator, which raises them as
    // it goes.
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
    // One heap for every thread: a heap of a thread's own reserves 64 MiB
    // of address space, which it keeps after the thread has ended.
    mallopt(M_ARENA_MAX, 1);
  } else {
    // Each file's buffers are freed before the next file's are made, at the
    // top of the heap; by default the allocator would give that memory back
    // to the system after every file and take it again, a page fault per
    // page. Big buffers (4 MiB and more) come from the system directly anyway.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
  }
#endif
  if (fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF) {
    standardOutputOpen = false;
  }
  standardOutputTerminal = isatty(STDOUT_FILENO) == 1;
}

bool standardOutputIsTerminal() noexcept {
  return standardOutputTerminal;
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc && argv[i] != nullptr && argv[i][0] != '\0'; ++i) {
    args.emplace_back(argv[i]);
  }
  return args;
}

const PathStyle& pathStyle() {
  static const PathStyle style{"/", '/'};
  return style;
}

std::string moduleName(const char* argv0) {
  std::string path;
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) {
    path.assign(buffer, static_cast<std::size_t>(n));
    // The kernel marks an executable that was removed or replaced while it
    // ran (a package upgrade) with this suffix, which is no part of its
    // name, unless the path with it really leads to the running file.
    constexpr std::string_view kDeleted = " (deleted)";
    struct stat running;
    struct stat named;
    if (path.ends_with(kDeleted) &&
        !(stat("/proc/self/exe", &running) == 0 && stat(path.c_str(), &named) == 0 &&
          running.st_dev == named.st_dev && running.st_ino == named.st_ino)) {
      path.resize(path.size() - kDeleted.size());
    }
  } else if (argv0 != nullptr) {
    path = argv0;
  }
  return std::string(fileNamePart(path, pathStyle()));
}

const void* imageBase() noexcept {
  return &__executable_start;
}

void writeStandardOutput(const char* data, std::size_t size) {
  if (!standardOutputOpen) {
    throw EInOutError(inOutErrorMessage(kErrorNoStandardOutput));
  }
  const ConstBytes text(reinterpret_cast<const std::uint8_t*>(data), size);
  if (const Status written = writeAll(systemFileSystem(), STDOUT_FILENO, {&text, 1});
      !written.ok()) {
    throw EInOutError(inOutErrorMessage(reportCode(written.code)));
  }
}

void writeStandardOutputText(PendingText& text, std::size_t size) {
  if (!standardOutputOpen) {
    throw EInOutError(inOutErrorMessage(kErrorNoStandardOutput));
  }
  if (const Status written = writeTextTakingTurns(text, size); !written.ok()) {
    throw EInOutError(inOutErrorMessage(reportCode(written.code)));
  }
}

void writeStandardError(const char* data, std::size_t size) noexcept {
  const ConstBytes text(reinterpret_cast<const std::uint8_t*>(data), size);
  (void)writeAll(systemFileSystem(), STDERR_FILENO, {&text, 1});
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

namespace {

FileIdentity identityOf(const struct stat& st) noexcept {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

void SystemFileSearch::addName(std::string_view name) {
  starts_.push_back(names_.size());
  names_ += name;
  names_ += '\0';
}

SystemFileSearch::SystemFileSearch(const std::string& pattern) {
  const std::size_t dirLength = directoryPartLength(pattern, pathStyle());
  const std::string directory = pattern.substr(0, dirLength);
  const std::string namePattern = pattern.substr(dirLength);
  if (namePattern.empty()) {
    return;
  }
  struct stat st;
  if (namePattern.find_first_of("*?") == std::string::npos) {
    // A name without wildcards names one file: it is looked up directly,
    // which needs no right to list the folder (a folder of mode 0711).
    if (namePattern[0] != '.' && stat(pattern.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      addName(namePattern);
      identities_.push_back(identityOf(st));
    }
    return;
  }
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory.empty() ? "." : directory.c_str()));
  if (!dir || fstat(dirfd(dir.get()), &st) != 0) {
    return;  // a directory that cannot be listed matches nothing
  }
  const auto folderDevice = static_cast<std::uint64_t>(st.st_dev);
  // readdir() ends the folder and fails alike, with null: only errno, set
  // to 0 before each call, tells them apart.
  errno = 0;
  for (const dirent* entry; (entry = readdir(dir.get())) != nullptr; errno = 0) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name[0] == '.' || !wildcardMatch(namePattern, name)) {
      continue;
    }
    // The entry's type and number, where the file system gives them, save a
    // stat() per file; links and unknown types are followed to what they
    // name.
#ifdef DT_REG
    if (entry->d_type == DT_REG) {
      addName(name);
      identities_.push_back({folderDevice, static_cast<std::uint64_t>(entry->d_ino)});
      continue;
    }
    if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
      continue;
    }
#endif
    const std::string path = directory + std::string(name);
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      addName(name);
      identities_.push_back(identityOf(st));
    }
  }
  if (errno != 0) {
    // Failed part-way: the names listed so far are no answer.
    const int error = errno;
    failure_ = {error == ENOMEM ? Failure::kNoResources : Failure::kOther, error};
    names_.clear();
    starts_.clear();
    identities_.clear();
    return;
  }
  std::sort(starts_.begin(), starts_.end(), [this](std::size_t a, std::size_t b) {
    return std::string_view(names_.c_str() + a) < std::string_view(names_.c_str() + b);
  });
  names_.shrink_to_fit();
  starts_.shrink_to_fit();
  identities_.shrink_to_fit();
}

SystemFileSearch::~SystemFileSearch() = default;

bool SystemFileSearch::next(std::string& name) {
  if (index_ >= starts_.size()) {
    return false;
  }
  // Passed only once handed out: a copy that finds no memory leaves the
  // name for the next call.
  name.assign(names_.c_str() + starts_[index_]);
  ++index_;
  return true;
}

void allowManyOpenFiles() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::size_t filesThatMayBeOpen() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > SIZE_MAX) {
    return SIZE_MAX;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

// ---- threads ----

struct WorkerThread::State {
  std::function<void()> body;
  pthread_t thread{};
  void* mapped = MAP_FAILED;  // the stack, with a guard page below it
  std::size_t length = 0;
  bool running = false;
};

namespace {

void* runWorker(void* state) {
  try {
    static_cast<WorkerThread::State*>(state)->body();
  } catch (...) {
    std::terminate();
  }
  return nullptr;
}

// A thread's stack as the C library would make it (RLIMIT_STACK, 8 MiB
// mostly, which takes address space alone), but where the address space is
// limited.
std::size_t workerStackSize() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return kLimitedStack;
  }
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur >= kLimitedStack && limit.rlim_cur <= (rlim_t{1} << 30)) {
    return static_cast<std::size_t>(limit.rlim_cur);
  }
  return std::size_t{8} << 20;
}

}  // namespace

WorkerThread::WorkerThread(std::function<void()> body) : state_(std::make_unique<State>()) {
  state_->body = std::move(body);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t size = (workerStackSize() + page - 1) / page * page;
  state_->length = size + page;
  state_->mapped = mmap(nullptr, state_->length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (state_->mapped == MAP_FAILED) {
    throw std::bad_alloc();
  }
  pthread_attr_t attributes;
  int failure = pthread_attr_init(&attributes);
  if (failure == 0) {
    (void)mprotect(state_->mapped, page, PROT_NONE);
    failure = pthread_attr_setstack(&attributes, static_cast<char*>(state_->mapped) + page, size);
    if (failure == 0) {
      failure = pthread_create(&state_->thread, &attributes, runWorker, state_.get());
    }
    (void)pthread_attr_destroy(&attributes);
  }
  if (failure != 0) {
    (void)munmap(state_->mapped, state_->length);
    throw std::system_error(failure, std::generic_category(), "pthread_create");
  }
  state_->running = true;
}

WorkerThread::WorkerThread(WorkerThread&&) noexcept = default;

WorkerThread::~WorkerThread() {
  join();
}

void WorkerThread::join() noexcept {
  if (!state_ || !state_->running) {
    return;
  }
  (void)pthread_join(state_->thread, nullptr);
  state_->running = false;
  (void)munmap(state_->mapped, state_->length);
}

unsigned availableProcessors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1u;
}

}  // namespace talvor::platform
