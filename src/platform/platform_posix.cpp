// POSIX implementation of the operating-system layer.
//
// "/" plays the role of the Windows backslash; ":" is an ordinary byte. The
// directory search lists the pattern's directory and matches its names with
// "*" and "?", skipping what a Windows search would hide (names starting with
// ".") or skip (anything that is not a regular file once links are followed),
// and returns the names in byte order so that runs are repeatable; a name
// without wildcards is looked up directly, by the same rules.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// ---- clean-up when a signal ends the run ----
//
// The named temporary files of the saves under way, for the handler of
// SIGINT, SIGTERM and SIGHUP to remove before the process ends with the
// signal. A fixed table of slots, so that several saves at once (in several
// threads) each have one; the handler touches only lock-free atomics, the
// slots' plain bytes and unlinkat(), all safe in a signal handler.
//
// A slot is free, taken (its owner is filling it in), armed (the handler may
// remove its file) or cleaning (the handler has it). The handler takes only
// armed slots, and a slot that the handler has taken is never free again, so
// no owner rewrites a name that the handler is reading.
enum CleanupState : int { kSlotFree, kSlotTaken, kSlotArmed, kSlotCleaning };

struct CleanupSlot {
  std::atomic<int> state{kSlotFree};
  int folder = -1;                           // the output folder's descriptor
  char name[kTemporaryNameLength + 1] = {};  // the file's name in it
};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr std::size_t kCleanupSlots = 64;
CleanupSlot cleanupSlots[kCleanupSlots];

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void removeTemporaryFilesAndEnd(int signalNumber) {
  for (CleanupSlot& slot : cleanupSlots) {
    int armed = kSlotArmed;
    if (slot.state.compare_exchange_strong(armed, kSlotCleaning)) {
      ::unlinkat(slot.folder, slot.name, 0);
    }
  }
  // SA_RESETHAND has put back the default action and SA_NODEFER lets the
  // signal through at once: the process ends with the usual status.
  ::raise(signalNumber);
}

// Removes the file `name` in `folder` should a signal end the run before
// disarmCleanup(). Returns the slot, or -1 when every slot is taken (then the
// file is only removed by the save itself).
int armCleanup(int folder, const std::string& name) noexcept {
  if (name.size() > kTemporaryNameLength) {
    return -1;
  }
  for (std::size_t i = 0; i < kCleanupSlots; ++i) {
    CleanupSlot& slot = cleanupSlots[i];
    int free = kSlotFree;
    if (slot.state.compare_exchange_strong(free, kSlotTaken)) {
      slot.folder = folder;
      std::memcpy(slot.name, name.c_str(), name.size() + 1);
      slot.state.store(kSlotArmed, std::memory_order_release);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void disarmCleanup(int index) noexcept {
  if (index >= 0) {
    int armed = kSlotArmed;
    // Fails only when the handler has the slot: the process is ending.
    cleanupSlots[index].state.compare_exchange_strong(armed, kSlotFree);
  }
}

// Installs the handler for the signals that the caller has not set to be
// ignored (nohup, a background job), which stay ignored.
void installCleanupHandler() {
  for (const int signalNumber : kCleanupSignals) {
    struct sigaction current {};
    if (sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = removeTemporaryFilesAndEnd;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    // The other two wait while the handler runs; this one ends the process
    // as soon as the handler raises it again.
    sigemptyset(&action.sa_mask);
    for (const int other : kCleanupSignals) {
      if (other != signalNumber) {
        sigaddset(&action.sa_mask, other);
      }
    }
    sigaction(signalNumber, &action, nullptr);
  }
}

}  // namespace

void initializeProcess() {
  // A reader that goes away must not kill the run: the write fails with
  // EPIPE and ends the run through the report. A file size limit likewise
  // turns into a failed write, so the temporary file is cleaned up.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  installCleanupHandler();
#ifdef M_TRIM_THRESHOLD
  // Each file's buffers are freed before the next file's are made, at the
  // top of the heap; by default the allocator would give that memory back to
  // the system after every file and take it again, a page fault per page.
  // Big buffers (4 MiB and more) come from the system directly anyway.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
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

namespace {

// One gather write of as many of `pieces` as one call takes, at the file's
// position or at `offset`.
IoResult gatherWrite(int file, std::span<const ConstBytes> pieces,
                     std::optional<std::uint64_t> offset) noexcept {
  constexpr std::size_t kMaxPieces = std::min<std::size_t>(IOV_MAX, kPiecesPerWrite);
  iovec vectors[kMaxPieces];
  const std::size_t count = std::min(pieces.size(), kMaxPieces);
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i].iov_base = const_cast<std::uint8_t*>(pieces[i].data());
    vectors[i].iov_len = pieces[i].size();
  }
  for (;;) {
    const ssize_t n =
        offset ? ::pwritev(file, vectors, static_cast<int>(count), static_cast<off_t>(*offset))
               : ::writev(file, vectors, static_cast<int>(count));
    if (n > 0) {
      return {static_cast<std::size_t>(n), 0};
    }
    if (n == 0) {
      return {0, EIO};  // nothing taken: never spin on it
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor that its owner set to O_NONBLOCK (a parent's pipe with
      // a slow reader): wait until it takes more. A reader that has gone
      // makes the next write fail with EPIPE.
      pollfd ready{file, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
        return {0, errno};
      }
      continue;
    }
    if (errno != EINTR) {
      return {0, errno};
    }
  }
}

}  // namespace

IoResult FileCalls::writeGather(NativeFile file, std::span<const ConstBytes> pieces) noexcept {
  return gatherWrite(fd(file), pieces, std::nullopt);
}

IoResult FileCalls::writeGatherAt(NativeFile file, std::span<const ConstBytes> pieces,
                                  std::uint64_t offset) noexcept {
  return gatherWrite(fd(file), pieces, offset);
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
  if (namePattern.find_first_of("*?") == std::string::npos) {
    // A name without wildcards names one file: it is looked up directly,
    // which needs no right to list the folder (a folder of mode 0711).
    struct stat st;
    if (namePattern[0] != '.' && stat(pattern.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names_.push_back(namePattern);
    }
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

namespace {

FileIdentity identityOf(const struct stat& st) noexcept {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// Anything but a regular file that took the place of the file the search
// found (a folder, a named pipe) cannot be opened as an input. O_NONBLOCK
// keeps a named pipe from blocking the run; it has no effect on regular
// files.
InputFile::InputFile(const std::string& path, FileCalls& calls) : calls_(calls), file_(-1) {
  int opened = -1;
  do {
    opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (opened < 0 && errno == EINTR);
  struct stat st;
  if (opened < 0 || fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (opened >= 0) {
      ::close(opened);
    }
    throw cannotOpenFile(path);
  }
  file_ = opened;
  size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  identity_ = identityOf(st);
}

InputFile::~InputFile() {
  (void)calls_.close(file_);
}

std::optional<FileIdentity> identityAt(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return identityOf(st);
}

FileIdentity InputFile::identity() const {
  return identity_;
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

// What the final name of a save leads to.
struct Target {
  enum Kind {
    kNothing,  // no entry of that name
    kNoFile,   // a symbolic link that leads nowhere: the save replaces the link
    kFile,     // a file (or anything else) that `st` describes, links followed
    kUnknown,  // the system cannot tell (a loop of links, no permission)
  } kind = kUnknown;
  struct stat st {};
};

Target examineTarget(int folder, const std::string& name) {
  Target target;
  // The entry itself first: most often there is none, or a file.
  if (::fstatat(folder, name.c_str(), &target.st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      target.kind = Target::kNothing;
    }
    return target;
  }
  if (!S_ISLNK(target.st.st_mode)) {
    target.kind = Target::kFile;
  } else if (::fstatat(folder, name.c_str(), &target.st, 0) == 0) {
    target.kind = Target::kFile;
  } else if (errno == ENOENT) {
    target.kind = Target::kNoFile;
  }
  return target;
}

// Whether a save may put its file in the place of `target`, the final name
// `name` in `folder`, as an overwrite could: not over a folder, nor over a
// file that the record keeps (OutputRecord::Lock::mayOverwrite), nor over a
// file that this user could not write (the real user's rights, as access()
// tells them).
bool mayReplace(const Target& target, int folder, const std::string& name,
                const FileIdentity& source, const OutputRecord::Lock& record) {
  switch (target.kind) {
    case Target::kNothing:
    case Target::kNoFile:
      return true;
    case Target::kUnknown:
      return false;
    case Target::kFile:
      break;
  }
  return !S_ISDIR(target.st.st_mode) && record.mayOverwrite(identityOf(target.st), source) &&
         ::faccessat(folder, name.c_str(), W_OK, 0) == 0;
}

// Gives the file `temporary` in `folder`, which `written` describes, the
// permission bits of the file `old` that it replaces, and its owner and
// group as far as this process may set them (the group alone, or nothing,
// otherwise).
void keepAttributes(int folder, const std::string& temporary, const struct stat& written,
                    const struct stat& old) {
  if (old.st_uid != written.st_uid || old.st_gid != written.st_gid) {
    if (::fchownat(folder, temporary.c_str(), old.st_uid, old.st_gid, AT_SYMLINK_NOFOLLOW) != 0 &&
        old.st_gid != written.st_gid) {
      (void)::fchownat(folder, temporary.c_str(), static_cast<uid_t>(-1), old.st_gid,
                       AT_SYMLINK_NOFOLLOW);
    }
  }
  (void)::fchmodat(folder, temporary.c_str(), old.st_mode & 0777, 0);
}

// Errors of a file's creation that say the folder takes no new file, where
// an existing output may still be written in place.
bool folderRefusesNewFiles(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// Unnamed files (O_TMPFILE) are given a name through /proc/self/fd, which
// any process may do with a file it created; without /proc the save takes a
// named temporary file from the start.
bool unnamedFilesCanBeLinked() {
#ifdef O_TMPFILE
  static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
  return linkable;
#else
  return false;
#endif
}

// Gives the unnamed file `file` the name `name` in `folder` (false, with
// errno set, when it cannot have it). Since Linux 6.10 a process links a
// file it opened itself directly (AT_EMPTY_PATH); before, only one with
// CAP_DAC_READ_SEARCH could, and any other is refused (ENOENT). Where the
// direct link fails but the link through /proc/self/fd, which costs a path
// lookup more, works, the run links through /proc from then on.
bool linkUnnamed(int file, int folder, const std::string& name) {
#ifdef AT_EMPTY_PATH
  static std::atomic<bool> direct{true};
  if (direct.load(std::memory_order_relaxed)) {
    if (::linkat(file, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) {
      return true;
    }
    if (errno == EEXIST) {
      return false;
    }
  }
#endif
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", file);
  if (::linkat(AT_FDCWD, self, folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return false;
  }
#ifdef AT_EMPTY_PATH
  direct.store(false, std::memory_order_relaxed);
#endif
  return true;
}

}  // namespace

int OutputRecord::folderFor(const std::string& path) {
  const std::lock_guard<std::mutex> hold(mutex_);
  const auto known = folders_.find(path);
  if (known != folders_.end()) {
    return known->second.get();
  }
  const int fd = openFolder(path);
  if (fd >= 0) {
    folders_.try_emplace(path, fd);
  }
  return fd;
}

OutputFile::OutputFile(const std::string& finalPath, FileCalls& calls, OutputRecord& outputs,
                       const FileIdentity& source, TargetLook look)
    : calls_(calls), finalPath_(finalPath), file_(-1), outputs_(outputs), source_(source) {
  const std::size_t folderLength = directoryPartLength(finalPath, pathStyle());
  name_ = finalPath.substr(folderLength);
  folder_ = outputs_.folderFor(finalPath.substr(0, folderLength));
  if (folder_ < 0) {
    throw cannotCreateFile(finalPath_);
  }
  // A save that may not replace what is there fails before it writes, or
  // where it asks so, when commit() looks.
  Target target;
  bool looked = false;
  const auto lookAtTarget = [&] {
    target = examineTarget(folder_, name_);
    looked = true;
    if (!mayReplace(target, folder_, name_, source_, OutputRecord::Lock(outputs_))) {
      throw cannotCreateFile(finalPath_);
    }
  };
  int error = 0;
#ifdef O_TMPFILE
  // An unnamed file in the output folder: should the process die, even by
  // SIGKILL, the system frees it and nothing is left behind. Its commit()
  // links it under the final name only where nothing has that name, and
  // looks at what has it otherwise.
  if (unnamedFilesCanBeLinked()) {
    if (look == TargetLook::kBeforeWriting) {
      lookAtTarget();
    }
    const int opened = ::openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (opened >= 0) {
      file_ = opened;
      open_ = true;
      return;
    }
    error = errno;
  }
#endif
  if (!looked) {
    lookAtTarget();
  }
  // A file system without unnamed files: a named one, which the handler of
  // SIGINT, SIGTERM and SIGHUP removes.
  if (!folderRefusesNewFiles(error)) {
    error = nameTemporaryFile([&](const std::string& name) {
      const int opened =
          ::openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
      file_ = opened;
      return opened >= 0;
    });
    if (error == 0) {
      open_ = true;
      return;
    }
  }
  // A folder that takes no new file, with an output there that this user
  // may write: the output is written in place, as an overwrite would.
  if (folderRefusesNewFiles(error) && target.kind == Target::kFile && S_ISREG(target.st.st_mode)) {
    openInPlace();
    return;
  }
  throw cannotCreateFile(finalPath_);
}

OutputFile::~OutputFile() {
  discard();
}

int OutputFile::nameTemporaryFile(const std::function<bool(const std::string&)>& make) {
  int error = 0;
  tempPath_ = createTemporaryFile([&](const std::string& name) {
    // Armed first, so that no signal finds the file made and not armed; the
    // name is one nobody can guess, so no one else's file has it.
    const int slot = armCleanup(folder_, name);
    if (make(name)) {
      cleanupSlot_ = slot;
      return CreateOutcome::kCreated;
    }
    error = errno;
    disarmCleanup(slot);
    return error == EEXIST ? CreateOutcome::kNameTaken : CreateOutcome::kFailed;
  });
  return tempPath_.empty() ? (error != 0 ? error : EEXIST) : 0;
}

void OutputFile::openInPlace() {
  // Without O_TRUNC: the old data stays until commit() writes the new data.
  // O_NONBLOCK: a named pipe put there in the meantime does not block the
  // run (it is refused below).
  int opened = -1;
  do {
    opened = ::openat(folder_, name_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (opened < 0 && errno == EINTR);
  UniqueFd file(opened);
  struct stat st;
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !OutputRecord::Lock(outputs_).mayOverwrite(identityOf(st), source_)) {
    throw cannotCreateFile(finalPath_);
  }
  file_ = file.release();
  inPlace_ = true;
  open_ = true;
  inPlaceFile_ = identityOf(st);
}

void OutputFile::discard() noexcept {
  if (open_) {
    if (file_ >= 0) {
      (void)calls_.close(file_);
      file_ = -1;
    }
    if (!tempPath_.empty()) {
      ::unlinkat(folder_, tempPath_.c_str(), 0);
    }
    disarmCleanup(cleanupSlot_);
    cleanupSlot_ = -1;
    open_ = false;
  }
}

void OutputFile::commitInPlace() {
  // Another run that writes this file in place finishes first, so that the
  // two never mix their data.
  while (::flock(fd(file_), LOCK_EX) != 0 && errno == EINTR) {
  }
  OutputRecord::Lock record(outputs_);
  // The name still leads to the file opened, which no earlier save of the
  // run has written meanwhile.
  struct stat now;
  if (::fstatat(folder_, name_.c_str(), &now, 0) != 0 || identityOf(now) != inPlaceFile_ ||
      !record.mayOverwrite(inPlaceFile_, source_)) {
    discard();
    throw cannotCreateFile(finalPath_);
  }
  // The old file may have been longer.
  const ConstBytes data(inPlaceData_.data(), inPlaceData_.size());
  const bool written = (data.empty() || writeAll(calls_, file_, {&data, 1}, 0) == 0) &&
                       ::ftruncate(fd(file_), static_cast<off_t>(data.size())) == 0;
  if (written) {
    record.add(inPlaceFile_, finalPath_);  // before the file is closed, which lets another run in
  }
  const bool closed = calls_.close(file_);
  file_ = -1;
  open_ = false;
  if (!written || !closed) {
    throw streamWriteError();
  }
}

bool OutputFile::commitUnnamed() {
  // Where nothing has the final name, the complete file takes it at once:
  // a link never replaces an entry.
  struct stat written;
  if (::fstat(fd(file_), &written) != 0) {
    return false;
  }
  OutputRecord::Lock record(outputs_);
  if (!linkUnnamed(fd(file_), folder_, name_)) {
    return false;
  }
  const bool closed = calls_.close(file_);
  file_ = -1;
  open_ = false;
  if (!closed) {
    // Nothing was there before: the file that could not be closed goes.
    struct stat placed;
    if (::fstatat(folder_, name_.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 &&
        identityOf(placed) == identityOf(written)) {
      ::unlinkat(folder_, name_.c_str(), 0);
    }
    throw streamWriteError();
  }
  record.add(identityOf(written), finalPath_);
  return true;
}

void OutputFile::commit() {
  if (inPlace_) {
    commitInPlace();
    return;
  }
  if (tempPath_.empty()) {
    if (commitUnnamed()) {
      return;
    }
    // Something has the final name. A save that may not replace it ends
    // here, before its data has any name. Otherwise the unnamed file gets
    // a temporary name first, and takes the final one only once closed, so
    // that a failed close leaves the old file as it was.
    if (!mayReplace(examineTarget(folder_, name_), folder_, name_, source_,
                    OutputRecord::Lock(outputs_))) {
      discard();
      throw cannotCreateFile(finalPath_);
    }
    if (nameTemporaryFile(
            [&](const std::string& name) { return linkUnnamed(fd(file_), folder_, name); }) != 0) {
      discard();
      throw cannotCreateFile(finalPath_);
    }
  }
  struct stat written;
  const bool known = ::fstat(fd(file_), &written) == 0;
  const FileIdentity file = known ? identityOf(written) : FileIdentity{};
  const bool closed = calls_.close(file_);
  file_ = -1;
  if (!closed) {
    discard();
    throw streamWriteError();
  }
  OutputRecord::Lock record(outputs_);
  // Where nothing has the final name, the file takes it: the rename fails
  // rather than replace what another process may have put there while the
  // file was written. Anything there is looked at again before it is
  // replaced, as it may have changed since the save began.
  bool noReplace = true;  // the system has RENAME_NOREPLACE, as far as is known
  for (int attempt = 0;; ++attempt) {
    if (noReplace) {
      if (::renameat2(folder_, tempPath_.c_str(), folder_, name_.c_str(), RENAME_NOREPLACE) == 0) {
        break;
      }
      if (errno == EINVAL || errno == ENOSYS) {
        noReplace = false;  // a file system or kernel without it: a plain rename
      } else if (errno != EEXIST) {
        discard();
        throw cannotCreateFile(finalPath_);
      }
    }
    const Target target = examineTarget(folder_, name_);
    if (attempt == 3 || !mayReplace(target, folder_, name_, source_, record)) {
      discard();
      throw cannotCreateFile(finalPath_);
    }
    if (target.kind == Target::kNothing && noReplace) {
      continue;  // gone again: the name is taken as a new one
    }
    if (known && target.kind == Target::kFile && S_ISREG(target.st.st_mode)) {
      keepAttributes(folder_, tempPath_, written, target.st);
    }
    if (::renameat(folder_, tempPath_.c_str(), folder_, name_.c_str()) != 0) {
      discard();
      throw cannotCreateFile(finalPath_);
    }
    break;
  }
  disarmCleanup(cleanupSlot_);
  cleanupSlot_ = -1;
  open_ = false;
  // Should another process put another file under the name later, the
  // record no longer holds this one there (OutputRecord::Lock::holds).
  if (known) {
    record.add(file, finalPath_);
  }
}

// ---- files written in place, processors ----

void OutputFile::setLength(std::uint64_t length) {
  int result = 0;
  do {
    result = ::ftruncate(fd(file_), static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    throw streamWriteError();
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
