// The POSIX file system: each call is the system call it names, relative to
// a folder's descriptor (openat, renameat, unlinkat), so a save's short
// temporary name serves whatever the length of the folder's path. Its
// quirks are kept here: the link of an unnamed file by its descriptor or
// through /proc, a rename without replacing that some file systems lack,
// and the signal handler that removes the saves' named temporary files.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/path_rules.h"
#include "common/wildcard.h"
#include "platform/file_system.h"
#include "platform/platform.h"

namespace talvor::platform {
namespace {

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
  int folder = -1;           // the output folder's descriptor
  bool folderEntry = false;  // the name is a folder's, made for a save
  char name[256] = {};       // the file's or the folder's name in it
};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr std::size_t kCleanupSlots = 64;
CleanupSlot cleanupSlots[kCleanupSlots];

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A save's steps that make a named temporary file and arm it, or give it
// its final name, are exclusive with the handler: a thread in such a step
// has the three signals blocked, so the handler runs in another thread and
// waits until no step is under way, and a step that finds the process
// ending waits for its end instead. Without this, a handler could remove the
// names it knows while another thread makes a new one.
std::atomic<int> stepsUnderWay{0};
std::atomic<bool> ending{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The console's text that waits for standard output (writeOutOnSignal).
std::atomic<PendingText*> pendingOutput{nullptr};
static_assert(std::atomic<PendingText*>::is_always_lock_free);

// The time on a clock that only goes forward, in milliseconds.
std::int64_t nowInMilliseconds() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The most that standard output may take nothing before the handler gives
// up on the console's text, so that a reader that no longer reads cannot
// hold the process.
constexpr int kGraceMilliseconds = 1000;

// Takes the console's waiting text over for the handler: where no flush
// hands it over, or where the flush is between two writes. A write under
// way in another thread (which lets none of the signals in meanwhile) is
// waited for, until the console takes nothing for the grace. False where
// the text cannot be had.
bool takeOverPendingOutput(PendingText& text) {
  std::size_t seen = text.written.load();
  std::int64_t since = nowInMilliseconds();
  for (;;) {
    int owner = text.owner.load();
    if (owner == PendingText::kFree || owner == PendingText::kFlush) {
      if (text.owner.compare_exchange_strong(owner, PendingText::kHandler)) {
        return true;
      }
      continue;
    }
    if (owner == PendingText::kHandler) {
      return false;  // another signal's handler has it
    }
    if (const std::size_t written = text.written.load(); written != seen) {
      seen = written;
      since = nowInMilliseconds();
    } else if (nowInMilliseconds() - since >= kGraceMilliseconds) {
      return false;
    }
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

// Writes out the console's waiting text from where the flush under way
// stopped (PendingText): in pieces that a pipe takes whole, each once
// standard output takes it, within the grace.
void writePendingOutput() {
  PendingText* text = pendingOutput.load();
  if (text == nullptr || !takeOverPendingOutput(*text)) {
    return;
  }
  // `written` before the counts: a flush that is being emptied resets them
  // the other way round.
  const std::size_t from = text->written.load();
  const std::size_t size = text->toHandOver();
  constexpr std::size_t kPiece = 4096;  // PIPE_BUF on Linux
  for (std::size_t done = from; done < size;) {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, kGraceMilliseconds) != 1 || (out.revents & POLLOUT) == 0) {
      return;
    }
    const ssize_t written =
        ::write(STDOUT_FILENO, text->data + done, std::min(kPiece, size - done));
    if (written <= 0) {
      if (written < 0 && errno == EINTR) {
        continue;
      }
      return;
    }
    done += static_cast<std::size_t>(written);
  }
}

void removeTemporaryFilesAndEnd(int signalNumber) {
  const int interrupted = errno;  // of the call the signal came in, which a removal may set
  ending.store(true);
  while (stepsUnderWay.load() != 0) {
  }
  for (CleanupSlot& slot : cleanupSlots) {
    int armed = kSlotArmed;
    if (!slot.folderEntry && slot.state.compare_exchange_strong(armed, kSlotCleaning)) {
      ::unlinkat(slot.folder, slot.name, 0);
    }
  }
  // The folders made for the save under way, where they are still empty:
  // again while one goes, so that the one above a removed one goes too.
  for (bool removed = true; removed;) {
    removed = false;
    for (CleanupSlot& slot : cleanupSlots) {
      if (slot.folderEntry && slot.state.load() == kSlotArmed &&
          ::unlinkat(slot.folder, slot.name, AT_REMOVEDIR) == 0) {
        slot.state.store(kSlotCleaning);
        removed = true;
      }
    }
  }
  writePendingOutput();
  errno = interrupted;
  // SA_RESETHAND has put back the default action and SA_NODEFER lets the
  // signal through at once: the process ends with the usual status.
  ::raise(signalNumber);
}

// Removes the file `name` in `folder` should a signal end the run before
// disarmCleanup(). Returns the slot, or -1 when every slot is taken (then the
// file is only removed by the save itself).
int armCleanup(int folder, const std::string& name, bool folderEntry = false) noexcept {
  if (name.size() >= sizeof CleanupSlot::name) {
    return -1;
  }
  for (std::size_t i = 0; i < kCleanupSlots; ++i) {
    CleanupSlot& slot = cleanupSlots[i];
    int free = kSlotFree;
    if (slot.state.compare_exchange_strong(free, kSlotTaken)) {
      slot.folder = folder;
      slot.folderEntry = folderEntry;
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

// ---- the calls ----

int fd(std::intptr_t file) noexcept {
  return static_cast<int>(file);
}

Failure failureOf(int error) noexcept {
  switch (error) {
    case 0:
      return Failure::kNone;
    case EEXIST:
      return Failure::kNameTaken;
    case ENOENT:
      return Failure::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return Failure::kRefused;
    case EOPNOTSUPP:
    case EINVAL:
    case ENOSYS:
    case EISDIR:
      return Failure::kUnsupported;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return Failure::kNoRoom;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
      return Failure::kNoResources;
    case EXDEV:
      return Failure::kOtherVolume;
    default:
      return Failure::kOther;
  }
}

// How the last call went, from errno.
Status lastStatus() noexcept {
  const int error = errno;
  return {failureOf(error), error};
}

Status statusOf(bool succeeded) noexcept {
  return succeeded ? Status{} : lastStatus();
}

Entry entryOf(const struct stat& st) noexcept {
  Entry entry;
  entry.kind = S_ISREG(st.st_mode)   ? Entry::Kind::kFile
               : S_ISDIR(st.st_mode) ? Entry::Kind::kFolder
                                     : Entry::Kind::kOther;
  entry.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  entry.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  entry.mode = static_cast<std::uint32_t>(st.st_mode);
  entry.owner = static_cast<std::uint32_t>(st.st_uid);
  entry.group = static_cast<std::uint32_t>(st.st_gid);
  entry.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  entry.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return entry;
}

// Opens with `open`, again when a signal interrupts it.
template <typename Open>
int openRetrying(Open open) noexcept {
  int opened = -1;
  do {
    opened = open();
  } while (opened < 0 && errno == EINTR);
  return opened;
}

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
      return {static_cast<std::size_t>(n), {}};
    }
    if (n == 0) {
      return {0, {Failure::kOther, EIO}};  // nothing taken: never spin on it
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor that its owner set to O_NONBLOCK (a parent's pipe with
      // a slow reader): wait until it takes more. A reader that has gone
      // makes the next write fail with EPIPE.
      pollfd ready{file, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
        return {0, lastStatus()};
      }
      continue;
    }
    if (errno != EINTR) {
      return {0, lastStatus()};
    }
  }
}

class PosixFileSystem final : public FileSystem {
 public:
  PosixFileSystem() { installCleanupHandler(); }

  Status openFolder(const std::string& path, NativeFolder& folder) noexcept override {
    // Only the base of relative names: it needs no permission on the folder
    // itself, so a folder that may be written but not listed takes outputs.
    int flags = O_DIRECTORY | O_CLOEXEC;
#ifdef O_PATH
    flags |= O_PATH;
#else
    flags |= O_RDONLY;
#endif
    const int opened =
        openRetrying([&] { return ::open(path.empty() ? "." : path.c_str(), flags); });
    folder = opened;
    return statusOf(opened >= 0);
  }

  void closeFolder(NativeFolder folder) noexcept override {
    ::close(fd(folder));
  }

  Status openSubfolder(NativeFolder parent, const std::string& name, NativeFolder& folder,
                       FileIdentity& identity) noexcept override {
    int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#ifdef O_PATH
    flags |= O_PATH;
#else
    flags |= O_RDONLY;
#endif
    const int opened = openRetrying([&] { return ::openat(fd(parent), name.c_str(), flags); });
    if (opened < 0) {
      const int error = errno;
      // A link (ELOOP) or a file (ENOTDIR) in the folder's place.
      return {error == ELOOP || error == ENOTDIR ? Failure::kRefused : failureOf(error), error};
    }
    struct stat st;
    if (::fstat(opened, &st) != 0 || !S_ISDIR(st.st_mode)) {
      ::close(opened);
      return {Failure::kRefused, ENOTDIR};
    }
    folder = opened;
    identity = entryOf(st).identity;
    return {};
  }

  Status makeFolder(NativeFolder parent, const std::string& name) noexcept override {
    return statusOf(::mkdirat(fd(parent), name.c_str(), 0777) == 0);
  }

  Status removeEmptyFolder(NativeFolder parent, const std::string& name) noexcept override {
    return statusOf(::unlinkat(fd(parent), name.c_str(), AT_REMOVEDIR) == 0);
  }

  Entry lookAtUnfollowed(NativeFolder folder, const std::string& name) noexcept override {
    struct stat st;
    Entry entry;
    if (::fstatat(fd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry = entryOf(st);
    } else if (errno == ENOENT) {
      entry.kind = Entry::Kind::kNothing;
    }
    return entry;
  }

  Entry lookAtPath(const std::string& path) noexcept override {
    struct stat st;
    Entry entry;
    if (::stat(path.empty() ? "." : path.c_str(), &st) == 0) {
      entry = entryOf(st);
    } else if (errno == ENOENT) {
      entry.kind = Entry::Kind::kNothing;
    }
    return entry;
  }

  std::size_t openFilesAllowed() const noexcept override {
    return filesThatMayBeOpen();
  }

  bool foldersAreTheirPaths() const noexcept override {
    return false;
  }

  Entry lookAt(NativeFolder folder, const std::string& name) noexcept override {
    // The entry itself first: most often there is none, or a file.
    struct stat st;
    Entry entry;
    if (::fstatat(fd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      entry.kind = errno == ENOENT ? Entry::Kind::kNothing : Entry::Kind::kUnknown;
    } else if (!S_ISLNK(st.st_mode) || ::fstatat(fd(folder), name.c_str(), &st, 0) == 0) {
      entry = entryOf(st);
    } else {
      entry.kind = errno == ENOENT ? Entry::Kind::kDanglingLink : Entry::Kind::kUnknown;
    }
    return entry;
  }

  bool mayWrite(NativeFolder folder, const std::string& name, const Entry&) noexcept override {
    return ::faccessat(fd(folder), name.c_str(), W_OK, 0) == 0;
  }

  Status rename(NativeFolder folder, const std::string& from, const std::string& to, bool replace,
                FileIdentity&) noexcept override {
    if (replace) {
      return statusOf(::renameat(fd(folder), from.c_str(), fd(folder), to.c_str()) == 0);
    }
    // EINVAL and ENOSYS: a file system or a kernel without it.
    return statusOf(
        ::renameat2(fd(folder), from.c_str(), fd(folder), to.c_str(), RENAME_NOREPLACE) == 0);
  }

  Status remove(NativeFolder folder, const std::string& name) noexcept override {
    return statusOf(::unlinkat(fd(folder), name.c_str(), 0) == 0);
  }

  Status takeAttributes(NativeFolder folder, const std::string& name, const Entry& written,
                        const Entry* replaced) noexcept override {
    // A new file keeps what it was made with. The owner and group as far as
    // this process may set them (the group alone, or nothing, otherwise);
    // none of this can fail the save.
    if (replaced == nullptr) {
      return {};
    }
    const char* file = name.c_str();
    if (replaced->owner != written.owner || replaced->group != written.group) {
      if (::fchownat(fd(folder), file, replaced->owner, replaced->group, AT_SYMLINK_NOFOLLOW) !=
              0 &&
          replaced->group != written.group) {
        (void)::fchownat(fd(folder), file, static_cast<uid_t>(-1), replaced->group,
                         AT_SYMLINK_NOFOLLOW);
      }
    }
    (void)::fchmodat(fd(folder), file, replaced->mode & 0777, 0);
    return {};
  }

  Status openForReading(const std::string& path, NativeFile& file, Entry& entry) noexcept override {
    // O_NONBLOCK keeps a named pipe from blocking the run; it has no effect
    // on regular files.
    const int opened = openRetrying(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
    return describeOpened(opened, file, entry);
  }

  Status openForReadingIn(NativeFolder folder, const std::string& name, NativeFile& file,
                          Entry& entry) noexcept override {
    const int opened = openRetrying([&] {
      return ::openat(fd(folder), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    });
    return describeOpened(opened, file, entry);
  }

  bool listingsGiveIdentities() const noexcept override {
    return true;
  }

  std::unique_ptr<FileSearch> searchFiles(const std::string& pattern) override {
    return std::make_unique<SystemFileSearch>(pattern);
  }

  Status listFolder(NativeFolder folder, std::string_view namePattern,
                    FolderListing& listing) noexcept override {
    try {
      return listOpenFolder(fd(folder), namePattern, listing);
    } catch (const std::bad_alloc&) {
      return {Failure::kNoResources, ENOMEM};
    }
  }

  Status openForWriting(NativeFolder folder, const std::string& name, NativeFile& file,
                        Entry& entry) noexcept override {
    const int opened = openRetrying([&] {
      return ::openat(fd(folder), name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    });
    return describeOpened(opened, file, entry);
  }

  Status createUnnamed(NativeFolder folder, NativeFile& file) noexcept override {
#ifdef O_TMPFILE
    if (unnamedFilesCanBeLinked()) {
      // Readable too, for the copy to another file system.
      const int opened = ::openat(fd(folder), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
      file = opened;
      return statusOf(opened >= 0);
    }
#endif
    (void)folder;
    (void)file;
    return {Failure::kUnsupported, EOPNOTSUPP};
  }

  Status createTemporary(NativeFolder folder, const std::string& name,
                         NativeFile& file) noexcept override {
    const int opened = ::openat(fd(folder), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    file = opened;
    return statusOf(opened >= 0);
  }

  Status linkUnnamed(NativeFile file, NativeFolder folder,
                     const std::string& name) noexcept override {
    // Since Linux 6.10 a process links a file it opened itself directly
    // (AT_EMPTY_PATH); before, only one with CAP_DAC_READ_SEARCH could, and
    // any other is refused (ENOENT). Where the direct link fails but the
    // link through /proc/self/fd, which costs a path lookup more, works, the
    // run links through /proc from then on.
#ifdef AT_EMPTY_PATH
    if (directLinks_.load(std::memory_order_relaxed)) {
      if (::linkat(fd(file), "", fd(folder), name.c_str(), AT_EMPTY_PATH) == 0) {
        return {};
      }
      if (errno == EEXIST) {
        return lastStatus();
      }
    }
#endif
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd(file));
    if (::linkat(AT_FDCWD, self, fd(folder), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return lastStatus();
    }
#ifdef AT_EMPTY_PATH
    directLinks_.store(false, std::memory_order_relaxed);
#endif
    return {};
  }

  Status keepWhenClosed(NativeFile) noexcept override {
    return {};
  }

  // A named temporary file is closed before it is renamed: a close may be
  // where the file system reports a failed write (NFS).
  bool placesOpenFiles() const noexcept override {
    return false;
  }
  Status renameOpen(NativeFile, NativeFolder, const std::string&, const std::string&,
                    FileIdentity&) noexcept override {
    return {Failure::kUnsupported, ENOTSUP};
  }
  Status takeAttributesOf(NativeFile, const Entry&) noexcept override {
    return {Failure::kUnsupported, ENOTSUP};
  }

  Entry describe(NativeFile file) noexcept override {
    struct stat st;
    return ::fstat(fd(file), &st) == 0 ? entryOf(st) : Entry{};
  }

  IoResult readAt(NativeFile file, void* buffer, std::size_t count,
                  std::uint64_t offset) noexcept override {
    for (;;) {
      const ssize_t n = ::pread(fd(file), buffer, count, static_cast<off_t>(offset));
      if (n >= 0) {
        return {static_cast<std::size_t>(n), {}};
      }
      if (errno != EINTR) {
        return {0, lastStatus()};
      }
    }
  }

  IoResult writeGather(NativeFile file, std::span<const ConstBytes> pieces,
                       std::optional<std::uint64_t> offset) noexcept override {
    return gatherWrite(fd(file), pieces, offset);
  }

  bool gathers() const noexcept override {
    return true;
  }

  Status setLength(NativeFile file, std::uint64_t length) noexcept override {
    int result = 0;
    do {
      result = ::ftruncate(fd(file), static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return statusOf(result == 0);
  }

  Status reserveRoom(NativeFile file, std::uint64_t length) noexcept override {
#ifdef __linux__
    // The file grows to the length (a file that is as long already has its
    // room), which checks the file size limit as well; a failure leaves
    // its size as it was.
    struct stat st;
    if (::fstat(fd(file), &st) != 0) {
      return lastStatus();
    }
    if (length <= static_cast<std::uint64_t>(st.st_size)) {
      return {};
    }
    int result = 0;
    do {
      result = ::fallocate(fd(file), 0, 0, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    if (result != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
      return {Failure::kUnsupported, errno};
    }
    return statusOf(result == 0);
#else
    (void)file;
    (void)length;
    return {Failure::kUnsupported, EOPNOTSUPP};
#endif
  }

  Status setModified(NativeFile file, std::int64_t modified) noexcept override {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // the time of the last read stays
    times[1].tv_sec = static_cast<time_t>(modified / 1000000000);
    times[1].tv_nsec = static_cast<long>(modified % 1000000000);
    if (times[1].tv_nsec < 0) {
      times[1].tv_nsec += 1000000000;
      --times[1].tv_sec;
    }
    return statusOf(::futimens(fd(file), times) == 0);
  }

  Status waitForTurn(NativeFile file) noexcept override {
    // A file system without locks has no turns to take.
    while (::flock(fd(file), LOCK_EX) != 0 && errno == EINTR) {
    }
    return {};
  }

  bool close(NativeFile file) noexcept override {
    // A close interrupted by a signal has still released the descriptor on
    // Linux; it is not retried.
    return ::close(fd(file)) == 0 || errno == EINTR;
  }

  int armRemoval(NativeFolder folder, const std::string& name) noexcept override {
    return armCleanup(fd(folder), name);
  }

  int armFolderRemoval(NativeFolder parent, const std::string& name) noexcept override {
    return armCleanup(fd(parent), name, true);
  }

  void disarmRemoval(int slot) noexcept override {
    disarmCleanup(slot);
  }

  void beginSaveStep() noexcept override {
    if (stepDepth_++ > 0) {
      return;
    }
    sigset_t block;
    sigemptyset(&block);
    for (const int signalNumber : kCleanupSignals) {
      sigaddset(&block, signalNumber);
    }
    pthread_sigmask(SIG_BLOCK, &block, &stepMask_);
    stepsUnderWay.fetch_add(1);
    if (ending.load()) {
      // The handler ends the process: in another thread, or in this one,
      // where the signal it raised again may wait for this thread's mask
      // (a runtime that defers signals raised in a handler, as
      // ThreadSanitizer's does), so the signals are let through again.
      stepsUnderWay.fetch_sub(1);
      pthread_sigmask(SIG_SETMASK, &stepMask_, nullptr);
      for (;;) {
        ::pause();
      }
    }
  }

  void endSaveStep() noexcept override {
    if (--stepDepth_ > 0) {
      return;
    }
    stepsUnderWay.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &stepMask_, nullptr);
  }

 private:
  struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
  };

  static Status listOpenFolder(int folder, std::string_view namePattern, FolderListing& listing) {
    // A listing of its own, whose position is its own.
    const int opened =
        openRetrying([&] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (opened < 0) {
      return lastStatus();
    }
    struct stat st;
    if (::fstat(opened, &st) != 0) {
      const Status failed = lastStatus();
      ::close(opened);
      return failed;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(opened));
    if (!dir) {
      const Status failed = lastStatus();
      ::close(opened);
      return failed;
    }
    listing.begun = true;
    const auto folderDevice = static_cast<std::uint64_t>(st.st_dev);
    std::vector<std::pair<std::string, FileIdentity>> files;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view entryName = entry->d_name;
      if (entryName.empty() || entryName[0] == '.') {
        errno = 0;
        continue;  // hidden, and "." and ".."
      }
      unsigned char type = DT_UNKNOWN;
#ifdef DT_REG
      type = entry->d_type;
#endif
      if (type == DT_UNKNOWN &&
          ::fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        listing.folders.emplace_back(entryName);
      } else if (!wildcardMatch(namePattern, entryName)) {
        // not one of the files asked for
      } else if (type == DT_REG) {
        files.emplace_back(entryName,
                           FileIdentity{folderDevice, static_cast<std::uint64_t>(entry->d_ino)});
      } else if (::fstatat(dirfd(dir.get()), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
        // A link to a file is followed, as in a search of one folder.
        files.emplace_back(entryName, entryOf(st).identity);
      }
      errno = 0;
    }
    if (errno != 0) {
      return lastStatus();
    }
    std::sort(files.begin(), files.end());
    for (auto& [fileName, identity] : files) {
      listing.files.push_back(std::move(fileName));
      listing.fileIdentities.push_back(identity);
    }
    std::sort(listing.folders.begin(), listing.folders.end());
    return {};
  }

  // Unnamed files (O_TMPFILE) are given a name through /proc/self/fd where
  // the direct link is refused; without /proc the save takes a named
  // temporary file from the start.
  static bool unnamedFilesCanBeLinked() noexcept {
    static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
    return linkable;
  }

  static Status describeOpened(int opened, NativeFile& file, Entry& entry) noexcept {
    if (opened < 0) {
      return lastStatus();
    }
    file = opened;
    struct stat st;
    if (::fstat(opened, &st) != 0) {
      const Status failed = lastStatus();
      ::close(opened);
      file = kNoHandle;
      return failed;
    }
    entry = entryOf(st);
    return {};
  }

  std::atomic<bool> directLinks_{true};
  // This thread's save steps under way, and its signal mask before them.
  static thread_local int stepDepth_;
  static thread_local sigset_t stepMask_;
};

thread_local int PosixFileSystem::stepDepth_ = 0;
thread_local sigset_t PosixFileSystem::stepMask_;

}  // namespace

void writeOutOnSignal(PendingText* text) noexcept {
  pendingOutput.store(text);
}

Status writeTextTakingTurns(PendingText& text, std::size_t size) noexcept {
  // A page at most, which a pipe takes whole once it polls writable, so that
  // a write with the signals blocked does not wait for its reader.
  constexpr std::size_t kPiece = 4096;
  sigset_t block;
  sigemptyset(&block);
  for (const int signalNumber : kCleanupSignals) {
    sigaddset(&block, signalNumber);
  }
  for (;;) {
    const std::size_t from = text.written.load();
    if (from >= size) {
      return {};
    }
    // The wait for the reader lets the signals in: no byte moves in it, and
    // a handler that comes then takes over from `written`.
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, -1) < 0 && errno != EINTR) {
      return lastStatus();
    }
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &block, &before);
    int flushing = PendingText::kFlush;
    if (!text.owner.compare_exchange_strong(flushing, PendingText::kWriting)) {
      // A handler has the text and ends the process.
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      for (;;) {
        ::pause();
      }
    }
    const ssize_t n = ::write(STDOUT_FILENO, text.data + from, std::min(kPiece, size - from));
    const int error = errno;
    if (n > 0) {
      text.written.store(from + static_cast<std::size_t>(n));
    }
    text.owner.store(PendingText::kFlush);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (n == 0) {
      return {Failure::kOther, EIO};  // nothing taken: never spin on it
    }
    if (n < 0 && error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
      return {failureOf(error), error};
    }
  }
}

FileSystem& systemFileSystem() noexcept {
  static PosixFileSystem system;
  return system;
}

}  // namespace talvor::platform
