// File safety on Linux, end to end: the real executable must never destroy,
// litter or wrongly replace a file. Each case checks the exact console
// bytes, the exit status or the signal that ended the run, and the exact
// files left on disk.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "support/end_to_end.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/sanitizer.h"
#include "support/transcript.h"
#include "support/two_runs.h"
#include "support/zlib_streams.h"

namespace talvor::test {
namespace {

namespace fs = std::filesystem;

std::string banner() {
  return bannerText() + "\r\n";
}

// ---- folders deeper than a path can name ----

// A descriptor of a folder; closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens (making it first when asked) each of `components` below `base` in
// turn, so that the whole path may be longer than the system's limit.
int openDeep(const std::string& base, const std::vector<std::string>& components, bool make) {
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& component : components) {
    if (fd < 0) {
      break;
    }
    if (make && mkdirat(fd, component.c_str(), 0755) != 0 && errno != EEXIST) {
      throw std::runtime_error("mkdirat failed");
    }
    const int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  if (fd < 0) {
    throw std::runtime_error("cannot open a deep folder");
  }
  return fd;
}

// Removes `name` in the folder `dirFd` with everything below it.
void removeTreeAt(int dirFd, const std::string& name) {
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = fdopendir(fd);
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
      const std::string child = entry->d_name;
      if (child != "." && child != "..") {
        names.push_back(child);
      }
    }
    for (const std::string& child : names) {
      removeTreeAt(dirfd(dir), child);
    }
    closedir(dir);
    unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
  } else {
    unlinkat(dirFd, name.c_str(), 0);
  }
}

std::vector<std::string> sortedNamesAt(int dirFd) {
  DIR* dir = fdopendir(dup(dirFd));
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

Bytes readFileAt(int dirFd, const std::string& name) {
  const Fd fd(openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC));
  Bytes bytes;
  char buffer[65536];
  for (ssize_t n; fd.get() >= 0 && (n = read(fd.get(), buffer, sizeof buffer)) > 0;) {
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// ---- the child's setting ----

// Where the save keeps its data until it is complete: an unnamed file
// (O_TMPFILE), as on the usual Linux file systems, linked under its name
// directly or, as on kernels before 6.10, through /proc/self/fd; or a named
// one, as on file systems that have no unnamed files.
enum class Temporary { kUnnamed, kUnnamedLinkedThroughProc, kNamed };
constexpr Temporary kTemporaries[] = {Temporary::kUnnamed, Temporary::kUnnamedLinkedThroughProc,
                                      Temporary::kNamed};

const char* nameOf(Temporary temporary) {
  switch (temporary) {
    case Temporary::kUnnamed:
      return "unnamed temporary file";
    case Temporary::kUnnamedLinkedThroughProc:
      return "unnamed temporary file linked through /proc";
    case Temporary::kNamed:
      return "named temporary file";
  }
  return "";
}

// In the child: a seccomp filter that makes the system call `number` fail
// with `error` when its argument `argument` has any of the bits `flags`.
void refuseCallsWithFlags(int number, int argument, std::uint32_t flags, int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 3),
      // The low half of the argument (little-endian).
      BPF_STMT(
          BPF_LD | BPF_W | BPF_ABS,
          static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                     static_cast<std::size_t>(argument) * sizeof(std::uint64_t))),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flags, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(125);
  }
}

// In the child: the system refuses unnamed files, as a file system without
// them does (EOPNOTSUPP).
void refuseUnnamedFiles() {
  refuseCallsWithFlags(__NR_openat, 2, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP);
}

// In the child: the system links no file by its descriptor alone
// (AT_EMPTY_PATH), as kernels before 6.10 refuse a process without
// CAP_DAC_READ_SEARCH (ENOENT).
void refuseDirectLinks() {
  refuseCallsWithFlags(__NR_linkat, 4, AT_EMPTY_PATH, ENOENT);
}

// In the child: the given temporary file, and the signals that end a run at
// their default actions, whatever the test's own caller set.
void setUpChild(Temporary temporary) {
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    signal(signalNumber, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (temporary == Temporary::kNamed) {
    refuseUnnamedFiles();
  } else if (temporary == Temporary::kUnnamedLinkedThroughProc) {
    refuseDirectLinks();
  }
}

// The signals whose handler removes a run's temporary files.
constexpr int kCleanupSignalsForTests[] = {SIGINT, SIGTERM, SIGHUP};

constexpr uid_t kNobody = 65534;
constexpr char kCannotDropPrivileges[] =
    "cannot run the executable as an unprivileged user (uid 65534): not root";

// In the child: become the unprivileged user (the test runs as root).
void becomeNobody() {
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
    _exit(125);
  }
}

void setLimit(int resource, rlim_t value) {
  const rlimit limit{value, value};
  if (setrlimit(resource, &limit) != 0) {
    _exit(125);
  }
}

// Waits until the child `pid` holds open a file in `folder` with at least
// `bytes` in it: a save under way. False when none shows within 20 seconds.
bool waitForSaveUnderWay(int pid, const std::string& folder, off_t bytes) {
  const std::string prefix = fs::canonical(folder).string() + "/";
  const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
  for (int tries = 0; tries < 10000; ++tries) {
    if (DIR* dir = opendir(descriptors.c_str())) {
      bool found = false;
      while (const dirent* entry = readdir(dir)) {
        const std::string path = descriptors + "/" + entry->d_name;
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        struct stat st;
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind(prefix, 0) == 0 &&
            stat(path.c_str(), &st) == 0 && st.st_size >= bytes) {
          found = true;
        }
      }
      closedir(dir);
      if (found) {
        return true;
      }
    }
    usleep(2000);
  }
  return false;
}

// What the file at `path` holds; nothing when it cannot be read (where
// readFile() would end the test).
Bytes contents(const std::string& path) {
  return readFileAt(AT_FDCWD, path);
}

class FileSafetyTest : public EndToEndTest {
 protected:
  void signalAmongManySaves(int runs);
};

// ---- names and paths ----

// 16 folders of 250 bytes and one of 68 below the test's folder: with
// "/a.bmp" after them, a final path of 4090 bytes.
std::vector<std::string> deepFolder() {
  std::vector<std::string> components(16, std::string(250, 'd'));
  components.push_back(std::string(68, 'e'));
  return components;
}

std::string joined(const std::vector<std::string>& components) {
  std::string path;
  for (const std::string& component : components) {
    path += (path.empty() ? "" : "/") + component;
  }
  return path;
}

// Names as long as a file name may be and a final path just under the path
// limit: every case converts, and nothing but the output is added to its
// folder.
TEST_F(FileSafetyTest, EveryNameAndPathTheSystemTakesConverts) {
  struct Case {
    std::string what;
    std::string input;                // the file's name in in/
    std::vector<std::string> folder;  // the output folder's components
  };
  const std::vector<Case> cases = {
      {"a name of 251 bytes", std::string(247, 'n') + ".img", {"out"}},
      {"a name of 255 bytes", std::string(251, 'm') + ".img", {"out"}},
      {"a final path of 4090 bytes", "a.img", deepFolder()},
  };
  for (const Temporary temporary : kTemporaries) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + ", " + nameOf(temporary));
      reset();
      const Bytes expected = addImage("in/" + c.input, 7, 3);
      const std::string output = c.input.substr(0, c.input.size() - 4) + ".bmp";
      const Fd folder(openDeep(dir_.path(), c.folder, true));
      EXPECT_EQ(joined(c.folder).size() + 1 + output.size(),
                c.folder.size() > 1 ? 4090u : 4 + output.size());
      RunOptions options;
      options.inChild = [&] { setUpChild(temporary); };
      const RunResult r = run({"in/" + c.input, joined(c.folder)}, options);
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(r.out, banner() + c.input + "  - Ok\r\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(readFileAt(folder.get(), output), expected);
      EXPECT_EQ(sortedNamesAt(folder.get()), std::vector<std::string>{output});
      if (c.folder.size() > 1) {
        const Fd base(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        removeTreeAt(base.get(), c.folder.front());
      }
    }
  }
}

// ---- one output per run, never over its input ----

// in/photo, in/photo.img and in/photo.pak all map to out/photo.bmp: the
// second ends the run with EFCreateError, and the first output stays.
TEST_F(FileSafetyTest, AnOutputOfTheRunIsNeverReplaced) {
  for (const Temporary temporary : kTemporaries) {
    SCOPED_TRACE(nameOf(temporary));
    reset();
    const Bytes first = addImage("in/photo", 4, 4, 1);
    addImage("in/photo.img", 5, 5, 2);
    addImage("in/photo.pak", 6, 6, 3);
    RunOptions options;
    options.inChild = [temporary] { setUpChild(temporary); };
    const RunResult r = run({"in/photo*", "out"}, options);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, banner() + "photo  - Ok\r\nphoto.img" +
                         report("EFCreateError", "Cannot create file out/photo.bmp."));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(contents(dir_ / "out/photo.bmp"), first);
    EXPECT_EQ(sortedNamesIn(dir_ / "out"), std::vector<std::string>{"photo.bmp"});
  }
}

// An output that is the input itself, under whatever name leads to it, ends
// the run with EFCreateError, and the input stays as it was.
TEST_F(FileSafetyTest, AnInputIsNeverReplacedByItsOwnOutput) {
  struct Case {
    std::string what;
    std::string input;           // its name in in/
    std::function<void()> more;  // the links made after it
    std::string folder;          // the output folder
    std::vector<std::string> outNames;
  };
  const std::vector<Case> cases = {
      {"a .bmp input saved in its own folder", "tex.bmp", [] {}, "in", {}},
      {"a .bmp input saved through a link to its folder",
       "tex.bmp",
       [this] { fs::create_directory_symlink("in", dir_ / "alias"); },
       "alias",
       {}},
      {"an output name that is a hard link of the input",
       "a.img",
       [this] { fs::create_hard_link(dir_ / "in/a.img", dir_ / "out/a.bmp"); },
       "out",
       {"a.bmp"}},
      {"an output name that is a link to the input",
       "a.img",
       [this] { fs::create_symlink("../in/a.img", dir_ / "out/a.bmp"); },
       "out",
       {"a.bmp"}},
  };
  for (const Temporary temporary : kTemporaries) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + ", " + nameOf(temporary));
      reset();
      fs::remove_all(dir_ / "alias");
      addImage("in/" + c.input, 4, 4);
      c.more();
      const Bytes input = contents(dir_ / ("in/" + c.input));
      const std::string output = c.folder + "/" + c.input.substr(0, c.input.find('.')) + ".bmp";
      RunOptions options;
      options.inChild = [temporary] { setUpChild(temporary); };
      const RunResult r = run({"in/" + c.input, c.folder}, options);
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(r.out,
                banner() + c.input + report("EFCreateError", "Cannot create file " + output + "."));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(contents(dir_ / ("in/" + c.input)), input);
      EXPECT_EQ(sortedNamesIn(dir_ / "in"), std::vector<std::string>{c.input});
      EXPECT_EQ(sortedNamesIn(dir_ / "out"), c.outNames);
    }
  }
}

// A symbolic link under the output's name is replaced by the new file, as a
// rename replaces it: the file that it leads to stays as it was, and a link
// that leads nowhere is replaced too. With --update too, where the link
// leads to a file of the output's size and its input's time: up to date is
// a regular file under the output's name itself.
TEST_F(FileSafetyTest, ASymbolicLinkUnderTheOutputsNameIsReplaced) {
  for (const Temporary temporary : kTemporaries) {
    for (const bool update : {false, true}) {
      for (const bool leadsAnywhere : {true, false}) {
        SCOPED_TRACE(update ? "with --update" : "without --update");
        SCOPED_TRACE(leadsAnywhere ? "a link to another file" : "a link that leads nowhere");
        SCOPED_TRACE(nameOf(temporary));
        reset();
        fs::remove(dir_ / "other.txt");
        const Bytes expected = addImage("in/a.img", 5, 3);
        // Another file of the output's size, with the input's time.
        const std::string other(expected.size(), 'x');
        if (leadsAnywhere) {
          writeFile(dir_ / "other.txt", other);
          fs::last_write_time(dir_ / "other.txt", fs::last_write_time(dir_ / "in/a.img"));
        }
        fs::create_symlink("../other.txt", dir_ / "out/a.bmp");
        RunOptions options;
        options.inChild = [temporary] { setUpChild(temporary); };
        std::vector<std::string> args = {"in/a.img", "out"};
        if (update) {
          args.insert(args.begin(), "-u");
        }
        const RunResult r = run(args, options);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.out, banner() + "a.img  - Ok\r\n");
        EXPECT_FALSE(fs::is_symlink(dir_ / "out/a.bmp"));
        EXPECT_EQ(contents(dir_ / "out/a.bmp"), expected);
        EXPECT_EQ(sortedNamesIn(dir_ / "out"), std::vector<std::string>{"a.bmp"});
        if (leadsAnywhere) {
          EXPECT_EQ(contents(dir_ / "other.txt"), Bytes(other.begin(), other.end()));
        } else {
          EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "other.txt")));
        }
      }
    }
  }
}

// ---- replacing an existing output ----

// An existing output is replaced only as an overwrite could: not when this
// user could not write it; a replaced output keeps its permission bits, and
// its owner and group where the process may set them; where the folder takes
// no new file but the output may be written, it is written in place. A
// replaced output is a new file (another hard link keeps the old data); one
// written in place is the same file (every link shows the new data).
TEST_F(FileSafetyTest, AnExistingOutputIsReplacedAsAnOverwriteWould) {
  if (geteuid() != 0) {
    GTEST_SKIP() << kCannotDropPrivileges;
  }
  struct Old {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  struct Case {
    std::string what;
    bool asNobody;         // run as uid 65534, else as root
    mode_t outFolderMode;  // of out/, which root owns
    Old old;               // out/a.bmp before the run, with a hard link beside out/
    bool converts;         // or EFCreateError, the old file as it was
    bool inPlace;          // the output is the old file, written anew
  };
  const std::vector<Case> cases = {
      {"another user's output, 0644", true, 0777, {0, 0, 0644}, false, false},
      {"this user's output without write permission, 0444",
       true,
       0777,
       {kNobody, kNobody, 0444},
       false,
       false},
      {"this user's output, 0620: its mode is kept",
       true,
       0777,
       {kNobody, kNobody, 0620},
       true,
       false},
      {"another user's output, 0604, as root: mode, owner and group kept",
       false,
       0755,
       {1234, 5678, 0604},
       true,
       false},
      {"a folder that takes no new file, an output this user may write: in place",
       true,
       0755,
       {kNobody, kNobody, 0640},
       true,
       true},
      {"a folder that takes no new file, an output this user may not write",
       true,
       0755,
       {0, 0, 0644},
       false,
       false},
  };
  // Longer than the new output, so that writing in place must cut it.
  const std::string oldData(100000, 'o');
  for (const Temporary temporary : kTemporaries) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + ", " + nameOf(temporary));
      reset();
      fs::remove(dir_ / "link.bmp");
      const Bytes expected = addImage("in/a.img", 9, 7);
      writeFile(dir_ / "out/a.bmp", oldData);
      ASSERT_EQ(chown((dir_ / "out/a.bmp").c_str(), c.old.uid, c.old.gid), 0);
      ASSERT_EQ(chmod((dir_ / "out/a.bmp").c_str(), c.old.mode), 0);
      ASSERT_EQ(chmod((dir_ / "out").c_str(), c.outFolderMode), 0);
      fs::create_hard_link(dir_ / "out/a.bmp", dir_ / "link.bmp");
      struct stat before;
      ASSERT_EQ(stat((dir_ / "out/a.bmp").c_str(), &before), 0);
      RunOptions options;
      options.inChild = [&] {
        setUpChild(temporary);
        umask(022);
        if (c.asNobody) {
          becomeNobody();
        }
      };
      const RunResult r = run({"in/a.img", "out"}, options);
      ASSERT_NE(r.exitStatus, 125) << kCannotDropPrivileges;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(sortedNamesIn(dir_ / "out"), std::vector<std::string>{"a.bmp"});
      struct stat after;
      ASSERT_EQ(stat((dir_ / "out/a.bmp").c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & 07777, c.old.mode);
      EXPECT_EQ(after.st_uid, c.old.uid);
      EXPECT_EQ(after.st_gid, c.old.gid);
      const Bytes old(oldData.begin(), oldData.end());
      if (c.converts) {
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.out, banner() + "a.img  - Ok\r\n");
        EXPECT_EQ(contents(dir_ / "out/a.bmp"), expected);
        EXPECT_EQ(after.st_ino == before.st_ino, c.inPlace);
        EXPECT_EQ(contents(dir_ / "link.bmp"), c.inPlace ? expected : old);
      } else {
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out,
                  banner() + "a.img" + report("EFCreateError", "Cannot create file out/a.bmp."));
        EXPECT_EQ(contents(dir_ / "out/a.bmp"), old);
        EXPECT_EQ(after.st_ino, before.st_ino);
      }
    }
  }
}

// An existing output at `path` holding `data`, which the unprivileged user
// may write, in a folder that user may not add files to (mode 0755, the
// test's own): a run as that user writes the output in place.
void oldOutputForNobody(const std::string& path, const std::string& data) {
  writeFile(path, data);
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(fs::path(path).parent_path().c_str(), 0755), 0);
}

// An output written in place is held in memory until the run commits it,
// which an image too big to convert in memory may not be: where the folder
// takes no new file, its save is refused and the old output kept, after the
// block has inflated (a damaged block is reported as such).
TEST_F(FileSafetyTest, AnImageTooBigForMemoryIsNeverWrittenInPlace) {
  if (geteuid() != 0) {
    GTEST_SKIP() << kCannotDropPrivileges;
  }
  // 8192 x 8200 pixels, more than a conversion holds in memory: eight rows
  // of 7, then zeros.
  constexpr std::uint16_t kWidth = 8192;
  constexpr std::uint16_t kHeight = 8200;
  const Bytes head(std::size_t{kWidth} * 8, 7);
  const Bytes block = hugeZeroStream(head, 64);
  Bytes damaged = block;
  damaged.back() ^= 0xFF;  // the check value at the stream's end
  const std::string oldData(100000, 'o');
  const Bytes old(oldData.begin(), oldData.end());
  for (const bool intact : {true, false}) {
    SCOPED_TRACE(intact ? "an intact block" : "a block whose check value is wrong");
    reset();
    writeFile(dir_ / "in/a.img",
              packImage(kWidth, kHeight, {}, PackOptions().withBlock(intact ? block : damaged)));
    oldOutputForNobody(dir_ / "out/a.bmp", oldData);
    RunOptions options;
    options.inChild = [] { becomeNobody(); };
    const RunResult r = run({"in/a.img", "out"}, options);
    ASSERT_NE(r.exitStatus, 125) << kCannotDropPrivileges;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sortedNamesIn(dir_ / "out"), std::vector<std::string>{"a.bmp"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, banner() + "a.img" +
                         (intact ? report("EFCreateError", "Cannot create file out/a.bmp.")
                                 : report("EZCompressionError", "data error.")));
    EXPECT_EQ(contents(dir_ / "out/a.bmp"), old);
  }
}

// A disk that fills while an output is written in place (here, a file size
// limit that the new output passes) fails the save before the old output is
// touched: its room is set aside first.
TEST_F(FileSafetyTest, AFullDiskLeavesAnOutputWrittenInPlaceAsItWas) {
  if (geteuid() != 0) {
    GTEST_SKIP() << kCannotDropPrivileges;
  }
  const std::string oldData(1000, 'o');
  const Bytes old(oldData.begin(), oldData.end());
  addImage("in/a.img", 256, 256);  // a BMP of 66614 bytes
  oldOutputForNobody(dir_ / "out/a.bmp", oldData);
  RunOptions options;
  options.inChild = [] {
    becomeNobody();
    setLimit(RLIMIT_FSIZE, 16 * 1024);
  };
  const RunResult r = run({"in/a.img", "out"}, options);
  ASSERT_NE(r.exitStatus, 125) << kCannotDropPrivileges;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, banner() + "a.img" + report("EWriteError", "Stream write error."));
  EXPECT_EQ(sortedNamesIn(dir_ / "out"), std::vector<std::string>{"a.bmp"});
  EXPECT_EQ(contents(dir_ / "out/a.bmp"), old);
}

// Two inputs of one run whose output is one file written in place: only the
// first converts, as with one file at a time, whatever order the workers
// finish in; the second, small and done first, is refused when its turn
// comes and never touches the output, and the run never waits on itself.
TEST_F(FileSafetyTest, TwoInputsWithOneOutputWrittenInPlaceConvertInTurn) {
  if (geteuid() != 0) {
    GTEST_SKIP() << kCannotDropPrivileges;
  }
  const Bytes first = addImage("in/a.1", 2048, 2048, 1);
  addImage("in/a.2", 3, 3, 2);
  oldOutputForNobody(dir_ / "out/a.bmp", std::string(100000, 'o'));
  RunOptions options;
  options.inChild = [] { becomeNobody(); };
  const RunResult r = run({"in/a.*", "out"}, options);
  ASSERT_NE(r.exitStatus, 125) << kCannotDropPrivileges;
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, banner() + "a.1  - Ok\r\na.2" +
                       report("EFCreateError", "Cannot create file out/a.bmp."));
  EXPECT_EQ(sortedNamesIn(dir_ / "out"), std::vector<std::string>{"a.bmp"});
  EXPECT_TRUE(contents(dir_ / "out/a.bmp") == first);
}

// In the child: at most the first two of the processors it may run on, so
// that the run has two workers at most.
void useTwoProcessorsAtMost() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    _exit(125);
  }
  cpu_set_t two;
  CPU_ZERO(&two);
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &two);
      ++kept;
    }
  }
  if (sched_setaffinity(0, sizeof two, &two) != 0) {
    _exit(125);
  }
}

// Many outputs written in place, each held in memory until its turn: the
// data held counts in the workers' memory budget (112 MiB with the
// conversions under way), however many files the run queues, and a file
// that the held data leaves too little memory is converted again at its
// turn. Every output converts.
TEST_F(FileSafetyTest, OutputsWrittenInPlaceHoldTheirDataWithinTheBudget) {
  if (geteuid() != 0) {
    GTEST_SKIP() << kCannotDropPrivileges;
  }
  // A big image first, which the driver's thread converts while the other
  // workers would go on with the small ones after it.
  constexpr int kFiles = 10;
  const Bytes big = addImage("in/a00.img", 4096, 4096, 3);
  const Bytes small = addImage("in/a01.img", 2048, 2048, 4);
  const Bytes packed = readFile(dir_ / "in/a01.img");
  std::string lines = banner();
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "a%02d", i);
    if (i > 1) {
      writeFile(dir_ / ("in/" + std::string(name) + ".img"), packed);
    }
    oldOutputForNobody(dir_ / ("out/" + std::string(name) + ".bmp"), "old");
    lines += std::string(name) + ".img  - Ok\r\n";
  }
  RunOptions options;
  options.inChild = [] {
    useTwoProcessorsAtMost();  // the bound below is for two workers
    becomeNobody();
  };
  const RunResult r = run({"in/*", "out"}, options);
  ASSERT_NE(r.exitStatus, 125) << kCannotDropPrivileges;
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_EQ(r.out, lines);
  EXPECT_EQ(sortedNamesIn(dir_ / "out").size(), std::size_t{kFiles});
  EXPECT_TRUE(contents(dir_ / "out/a00.bmp") == big);
  for (int i = 1; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "out/a%02d.bmp", i);
    EXPECT_TRUE(contents(dir_ / name) == small) << name;
  }
  // The budget's 112 MiB (the big image's pixels, its output and the copy
  // it is written from, 16 MiB each, and the small outputs waiting, 4 MiB
  // each) and the program: outputs held beyond the budget would pass the
  // bound. The sanitizer's runtime doubles the memory, and the bound means
  // nothing there.
  std::printf("peak resident memory: %ld KiB\n", r.maxRssKiB);
  if (!kSanitized) {
    EXPECT_LT(r.maxRssKiB, 128 * 1024);
  }
}

// ---- the search ----

// A pattern without wildcards names one file, which converts from a folder
// that may be entered but not listed (mode 0711); hidden names and what is
// not a regular file are still skipped, as in a listed folder.
TEST_F(FileSafetyTest, AnExactNameIsLookedUpWithoutListingTheFolder) {
  if (geteuid() != 0) {
    GTEST_SKIP() << kCannotDropPrivileges;
  }
  const Bytes a = addImage("in/a.img", 5, 3);
  addImage("in/.hidden.img", 5, 3);
  fs::create_directory(dir_ / "in/folder.img");
  ASSERT_EQ(mkfifo((dir_ / "in/pipe.img").c_str(), 0644), 0);
  fs::create_symlink("a.img", dir_ / "in/link.img");
  fs::create_symlink("nowhere.img", dir_ / "in/dangling.img");
  ASSERT_EQ(chmod((dir_ / "in").c_str(), 0711), 0);
  ASSERT_EQ(chmod((dir_ / "out").c_str(), 0777), 0);
  struct Case {
    std::string pattern;
    std::string out;  // after the banner
    std::vector<std::string> outputs;
  };
  const std::vector<Case> cases = {
      {"in/a.img", "a.img  - Ok\r\n", {"a.bmp"}},
      {"in/link.img", "link.img  - Ok\r\n", {"link.bmp"}},
      // The folder cannot be listed, so a wildcard matches nothing.
      {"in/*.img", "", {}},
      {"in/a.im?", "", {}},
      {"in/.hidden.img", "", {}},
      {"in/folder.img", "", {}},
      {"in/pipe.img", "", {}},
      {"in/dangling.img", "", {}},
      {"in/missing.img", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    for (const std::string& name : sortedNamesIn(dir_ / "out")) {
      fs::remove(dir_ / ("out/" + name));
    }
    RunOptions options;
    options.inChild = [] {
      setUpChild(Temporary::kUnnamed);
      becomeNobody();
    };
    const RunResult r = run({c.pattern, "out"}, options);
    ASSERT_NE(r.exitStatus, 125) << kCannotDropPrivileges;
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, banner() + c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sortedNamesIn(dir_ / "out"), c.outputs);
    for (const std::string& output : c.outputs) {
      EXPECT_EQ(contents(dir_ / ("out/" + output)), a);
    }
  }
  fs::permissions(dir_ / "in", fs::perms::owner_all);
}

// Images in in/ whose console lines fill a pipe of one page, long before any
// file named after them: more lines than the pipe and the console's own
// page-sized buffer take, and more files beyond them than eight workers
// convert ahead of the line that the run waits to print (some 22 KB).
struct PipeFillers {
  std::string lines;                 // what a run prints for them
  std::vector<std::string> outputs;  // their outputs' names
};

PipeFillers addImagesFillingAPipe(const TempDir& dir) {
  PipeFillers made;
  for (int i = 0; i < 200; ++i) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "a%03d", i);
    const std::string name = std::string(stem).append(100, 'x');
    writePatternImage(dir / ("in/" + name + ".img"), 1, 1);
    made.lines.append(name).append(".img  - Ok\r\n");
    made.outputs.push_back(name + ".bmp");
  }
  return made;
}

// In the child: standard output is a pipe of one page (4096 bytes), which a
// run fills long before its last file while the test does not read it.
void shrinkStandardOutput() {
  if (fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096) < 0) {
    _exit(125);
  }
}

// Waits until the child has written something to the pipe `fd`: its search
// is over. False after 20 seconds.
bool waitForOutput(int fd) {
  for (int tries = 0; tries < 10000; ++tries) {
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
      return true;
    }
    usleep(2000);
  }
  return false;
}

// An entry that the search found and that is no longer a regular file when
// the run comes to it (a folder or a named pipe put in its place) cannot be
// opened: EFOpenError, and the files before it are converted.
TEST_F(FileSafetyTest, AnEntryThatIsNoLongerAFileCannotBeOpened) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> swap;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const std::string& path) { fs::create_directory(path); }},
      {"a named pipe", [](const std::string& path) { mkfifo(path.c_str(), 0644); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    const PipeFillers fillers = addImagesFillingAPipe(dir_);
    addImage("in/b.img", 1, 1);
    RunOptions options;
    options.inChild = shrinkStandardOutput;
    bool swapped = false;
    options.whileRunning = [&](int, int stdoutFd) {
      // The search is over; the run cannot come to b.img before the test
      // reads what fills the pipe.
      swapped = waitForOutput(stdoutFd);
      fs::remove(dir_ / "in/b.img");
      c.swap(dir_ / "in/b.img");
    };
    const RunResult r = run({"in/*.img", "out"}, options);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, banner() + fillers.lines + "b.img" +
                         report("EFOpenError", "Cannot open file in/b.img."));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sortedNamesIn(dir_ / "out"), fillers.outputs);
  }
}

// Two runs at once over the same folders (shards of one job on two
// terminals) never damage an output: every output is complete and is the
// conversion of one of its inputs, and neither run fails.
TEST_F(FileSafetyTest, TwoRunsAtOnceNeverDamageAnOutput) {
  fs::create_directory(dir_ / "in2");
  const TwoRunCorpus corpus =
      makeTwoRunCorpus([this](const std::string& path, std::uint16_t width, std::uint16_t height,
                              std::uint32_t seed) { return addImage(path, width, height, seed); });
  const std::vector<Bytes>& first = corpus.first;
  const std::vector<Bytes>& second = corpus.second;
  std::string out = banner();
  std::vector<std::string> outputs;
  for (const std::string& name : corpus.names) {
    out += name + ".img  - Ok\r\n";
    outputs.push_back(name + ".bmp");
  }
  struct Case {
    std::string what;
    std::string secondFolder;  // the second run's inputs
    Temporary temporary;
  };
  const std::vector<Case> cases = {
      {"the same inputs", "in", Temporary::kUnnamed},
      {"other inputs of the same names", "in2", Temporary::kNamed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ", " + nameOf(c.temporary));
    fs::remove_all(dir_ / "out");
    fs::create_directory(dir_ / "out");
    RunOptions options;
    options.inChild = [&c] { setUpChild(c.temporary); };
    RunResult results[2];
    std::thread other([&] { results[1] = run({c.secondFolder + "/*.img", "out"}, options); });
    results[0] = run({"in/*.img", "out"}, options);
    other.join();
    for (const RunResult& r : results) {
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(r.out, out);
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(sortedNamesIn(dir_ / "out"), outputs);
    const std::vector<Bytes>& secondOutputs = c.secondFolder == "in" ? first : second;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const Bytes got = contents(dir_ / ("out/" + outputs[i]));
      EXPECT_TRUE(got == first[i] || got == secondOutputs[i]) << outputs[i];
    }
  }
}

// ---- the console ----

// A standard output that its owner set to O_NONBLOCK, a pipe with a slow
// reader: the run waits until the pipe takes more, and goes on.
TEST_F(FileSafetyTest, ANonBlockingStandardOutputWaitsForASlowReader) {
  const PipeFillers fillers = addImagesFillingAPipe(dir_);
  RunOptions options;
  options.inChild = [] {
    setUpChild(Temporary::kUnnamed);
    shrinkStandardOutput();
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0 || fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) {
      _exit(125);
    }
  };
  bool started = false;
  options.whileRunning = [&](int, int stdoutFd) {
    started = waitForOutput(stdoutFd);
    usleep(300 * 1000);  // the pipe is full long before
  };
  const RunResult r = run({"in/*.img", "out"}, options);
  EXPECT_TRUE(started);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, banner() + fillers.lines);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sortedNamesIn(dir_ / "out"), fillers.outputs);
}

// A pseudo-terminal in raw mode, so that what it shows is exactly the bytes
// written to it.
class PseudoTerminal {
 public:
  PseudoTerminal() : main_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (main_ < 0 || grantpt(main_) != 0 || unlockpt(main_) != 0 || ptsname(main_) == nullptr) {
      throw std::runtime_error("no pseudo-terminal");
    }
    path_ = ptsname(main_);
    device_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings;
    if (device_ < 0 || tcgetattr(device_, &settings) != 0) {
      throw std::runtime_error("cannot open the pseudo-terminal");
    }
    cfmakeraw(&settings);
    tcsetattr(device_, TCSANOW, &settings);
  }
  ~PseudoTerminal() {
    close(device_);
    close(main_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The terminal device, for a child's standard output.
  const std::string& path() const { return path_; }

  // What the terminal has shown since the last call.
  std::string shown() {
    std::string text;
    pollfd ready{main_, POLLIN, 0};
    while (poll(&ready, 1, 300) > 0) {
      char buffer[4096];
      const ssize_t n = read(main_, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int main_;
  int device_ = -1;
  std::string path_;
};

// On a terminal, control bytes in file names (in the file's line and in a
// report's message) show as "?", so that a name cannot move the cursor,
// erase or forge lines; redirected output keeps the exact bytes.
TEST_F(FileSafetyTest, OnATerminalNamesCannotForgeLines) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"a\x1b[2Jb.img", "a?[2Jb.img"},
      {"bell\x07.img", "bell?.img"},
      {"c\rd.img", "c?d.img"},
      {"del\x7F.img", "del?.img"},
      {"e\nf.img", "e?f.img"},
      {"tab\tx.img", "tab?x.img"},
      {"\xC3\xA9t\xC3\xA9.img", "\xC3\xA9t\xC3\xA9.img"}};
  std::string exact = banner();
  std::string shown = banner();
  for (const auto& [name, onTerminal] : names) {
    addImage("in/" + name, 2, 2);
    exact += name + "  - Ok\r\n";
    shown += onTerminal + "  - Ok\r\n";
  }
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int exitStatus;
    std::string exact;  // on a pipe
    std::string shown;  // on the terminal
  };
  const std::vector<Case> cases = {
      {"the files' lines", {"in/*.img", "out"}, 0, exact, shown},
      {"a report's message",
       {"in/a*", "no\x1bpe"},
       1,
       banner() + "a\x1b[2Jb.img" +
           report("EFCreateError", "Cannot create file no\x1bpe/a\x1b[2Jb.bmp."),
       banner() + "a?[2Jb.img" + report("EFCreateError", "Cannot create file no?pe/a?[2Jb.bmp.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult redirected = run(c.args);
    EXPECT_EQ(redirected.exitStatus, c.exitStatus);
    EXPECT_EQ(redirected.out, c.exact);
    PseudoTerminal terminal;
    RunOptions options;
    const std::string device = terminal.path();
    options.inChild = [device] {
      const int fd = open(device.c_str(), O_WRONLY | O_NOCTTY);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        _exit(125);
      }
      close(fd);
    };
    const RunResult r = run(c.args, options);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(maskAddress(terminal.shown()), c.shown);
  }
}

// The report names the executable without the " (deleted)" that the kernel
// adds to the name of one removed while it runs; an executable that is
// really named so keeps its name.
TEST_F(FileSafetyTest, TheReportNamesTheModuleWithoutTheMarkOfARemovedExecutable) {
  const std::string out = banner() + addImagesFillingAPipe(dir_).lines + "z.img";
  const Bytes pixels = patternPixels(4, 4);
  Bytes damaged = zlibCompress(pixels);
  damaged.back() ^= 0x01;
  writeFile(dir_ / "in/z.img", packImage(4, 4, pixels, PackOptions().withBlock(damaged)));
  struct Case {
    std::string file;  // the executable's copy
    bool removed;      // while it runs
    std::string module;
  };
  const std::vector<Case> cases = {
      {"talvor2bmp", true, "talvor2bmp"},
      {"talvor2bmp (deleted)", false, "talvor2bmp (deleted)"},
  };
  fs::create_directory(dir_ / "bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + (c.removed ? ", removed" : ""));
    const std::string copy = dir_ / ("bin/" + c.file);
    fs::copy_file(TALVOR_EXE, copy, fs::copy_options::overwrite_existing);
    RunOptions options;
    options.workingDirectory = dir_.path();
    options.inChild = shrinkStandardOutput;
    bool started = false;
    options.whileRunning = [&](int, int stdoutFd) {
      // The run cannot come to its report before the test reads the pipe.
      started = waitForOutput(stdoutFd);
      if (c.removed) {
        fs::remove(copy);
      }
    };
    const RunResult r = runProgram(copy, {"in/*.img", "out"}, options);
    EXPECT_TRUE(started);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(maskAddress(r.out), out + "Exception EZCompressionError in module " + c.module +
                                      " at ADDRESS.\ndata error.\r\n");
    EXPECT_EQ(r.err, "");
  }
}

// ---- signals ----

// SIGINT, SIGTERM or SIGHUP (and on an unnamed temporary file even SIGKILL)
// during a long save ends the run with that signal and leaves nothing
// behind: no temporary file, and an earlier output as it was. A signal that
// the caller set to be ignored stays ignored.
TEST_F(FileSafetyTest, ASignalDuringALongSaveLeavesNothingBehind) {
  struct Case {
    std::string what;
    int signal;
    Temporary temporary;
    bool earlierOutput;
    int ignoredByCaller;  // a signal sent first, which the caller ignores; or 0
    // Folders below in/ (and so below out/, which the run makes for the
    // output) that hold the input; the pattern is then a tree's.
    std::string below = "";
  };
  const std::vector<Case> cases = {
      {"SIGINT", SIGINT, Temporary::kUnnamed, true, 0},
      {"SIGTERM", SIGTERM, Temporary::kUnnamed, false, 0},
      {"SIGHUP", SIGHUP, Temporary::kUnnamed, true, 0},
      {"SIGKILL", SIGKILL, Temporary::kUnnamed, true, 0},
      {"SIGINT", SIGINT, Temporary::kNamed, false, 0},
      {"SIGTERM", SIGTERM, Temporary::kNamed, true, 0},
      {"SIGHUP", SIGHUP, Temporary::kNamed, false, 0},
      {"SIGTERM after an ignored SIGHUP", SIGTERM, Temporary::kNamed, true, SIGHUP},
      // Every folder made for the save goes, the one above a removed one
      // too. (A named temporary file needs its folders from the start; an
      // unnamed one waits in the output folder until its commit.)
      {"SIGINT in folders that the run made", SIGINT, Temporary::kNamed, false, 0, "d1/d2/d3/"},
      {"SIGHUP in folders that the run made", SIGHUP, Temporary::kNamed, false, 0, "d1/d2/"},
  };
  // 65535 × 16384 pixels from a block of 1 MiB: a BMP of 1 GiB that is
  // streamed, many seconds of writing.
  const Bytes head = patternPixels(65535, 1);
  const Bytes image =
      packImage(65535, 16384, head, PackOptions().withBlock(hugeZeroStream(head, 1023)));
  const std::string earlier = "an earlier run's output";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ", " + nameOf(c.temporary));
    reset();
    fs::create_directories(dir_ / ("in/" + c.below));
    writeFile(dir_ / ("in/" + c.below + "a.img"), image);
    if (c.earlierOutput) {
      writeFile(dir_ / "out/a.bmp", earlier);
    }
    RunOptions options;
    options.inChild = [&c] {
      setUpChild(c.temporary);
      if (c.ignoredByCaller != 0) {
        signal(c.ignoredByCaller, SIG_IGN);
      }
      // The file has its full size from the start; nothing bigger is made.
      setLimit(RLIMIT_FSIZE, rlim_t{2} << 30);
    };
    bool underWay = false;
    options.whileRunning = [&](int pid, int) {
      // The folders are made before the save's data is written.
      for (int tries = 0; tries < 20000 && !fs::exists(dir_ / ("out/" + c.below)); ++tries) {
        usleep(1000);
      }
      underWay = waitForSaveUnderWay(pid, dir_ / ("out/" + c.below), 1 << 20);
      if (underWay && c.ignoredByCaller != 0) {
        kill(pid, c.ignoredByCaller);
        usleep(100 * 1000);
      }
      kill(pid, underWay ? c.signal : SIGKILL);
    };
    const RunResult r = run({c.below.empty() ? "in/a.img" : "in/**/*.img", "out"}, options);
    EXPECT_TRUE(underWay);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.exitStatus, -1);
    EXPECT_EQ(r.out, banner() + c.below + "a.img");
    EXPECT_EQ(r.err, "");
    if (c.earlierOutput) {
      EXPECT_EQ(sortedNamesIn(dir_ / "out"), std::vector<std::string>{"a.bmp"});
      EXPECT_EQ(contents(dir_ / "out/a.bmp"), Bytes(earlier.begin(), earlier.end()));
    } else {
      EXPECT_EQ(sortedNamesIn(dir_ / "out"), std::vector<std::string>{});
    }
  }
}

// Many small saves at once, each with a named temporary file, and a signal
// at some moment among them: the handler and the workers that make new
// temporary files take turns, so no temporary file is left, and every BMP
// left is complete. `runs` runs, each with one of the three signals.
void FileSafetyTest::signalAmongManySaves(int runs) {
  constexpr int kFiles = 300;
  std::vector<Bytes> expected;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "in/f%03d.img", i);
    expected.push_back(addImage(name, 16, 16, static_cast<std::uint32_t>(i + 1)));
  }
  for (int runNumber = 0; runNumber < runs; ++runNumber) {
    SCOPED_TRACE(runNumber);
    for (const std::string& name : sortedNamesIn(dir_ / "out")) {
      if (name != "lost+found") {
        fs::remove_all(dir_ / ("out/" + name));
      }
    }
    const int signalNumber = kCleanupSignalsForTests[runNumber % 3];
    const std::size_t after = static_cast<std::size_t>(runNumber * 37 % (kFiles - 20));
    RunOptions options;
    options.inChild = [] { setUpChild(Temporary::kNamed); };
    options.whileRunning = [&](int pid, int) {
      for (int tries = 0; tries < 20000 && sortedNamesIn(dir_ / "out").size() < after; ++tries) {
        usleep(100);
      }
      kill(pid, signalNumber);
    };
    const RunResult r = run({"in/*.img", "out"}, options);
    if (r.signal == 0) {
      continue;  // the run ended before the signal
    }
    EXPECT_EQ(r.signal, signalNumber);
    for (const std::string& name : sortedNamesIn(dir_ / "out")) {
      if (name == "lost+found") {
        continue;  // the ext4 image's own
      }
      ASSERT_NE(name[0], '.') << "a temporary file was left: " << name;
      const int index = std::stoi(name.substr(1, 3));
      EXPECT_EQ(contents(dir_ / ("out/" + name)), expected[static_cast<std::size_t>(index)])
          << name;
    }
  }
}

TEST_F(FileSafetyTest, ASignalAmongManySavesWithAllWorkersLeavesNoTemporaryFile) {
  signalAmongManySaves(40);
}

// The same where the output folder's changes reach the disk before each
// call returns (ext4 mounted dirsync, on a loop device in a mount namespace
// of this test's own): every create, link and remove takes much longer, so
// a handler and a worker that did not take turns would meet far more often.
TEST_F(FileSafetyTest, ASignalAmongManySavesOnADirsyncFileSystemLeavesNoTemporaryFile) {
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "cannot make a mount namespace (not root?): " << std::strerror(errno);
  }
  const std::string image = dir_ / "ext4.img";
  const std::string out = dir_ / "out";
  std::string make = "truncate -s 64M '";
  make += image;
  make += "' && mkfs.ext4 -q '";
  make += image;
  make += "' && mount -o loop,dirsync '";
  make += image;
  make += "' '";
  make += out;
  make += "'";
  if (std::system(make.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount an ext4 image on a loop device (mkfs.ext4, mount, loop devices)";
  }
  signalAmongManySaves(30);
  umount(out.c_str());
}

// --update over outputs on real file systems that keep times at different
// grains (tmpfs and ext4 to the nanosecond, ext4 with small inodes to the
// second), each mounted on out/ in a mount namespace of this test's own: an
// input replaced by another image of the same size whose time is a second,
// half a second or a nanosecond away from the one the output was made from
// is converted again wherever the output's file system keeps times fine
// enough to tell, and left up to date only where it cannot.
TEST_F(FileSafetyTest, UpdateTellsInputsApartWhereTheOutputsFileSystemCan) {
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "cannot make a mount namespace (not root?): " << std::strerror(errno);
  }
  constexpr std::int64_t kSecond = 1000000000;
  const std::int64_t away[] = {kSecond, -kSecond, kSecond / 2, -3 * kSecond / 2, 1};
  struct Volume {
    const char* name;
    const char* make;  // the shell commands that mount it on OUT from IMAGE
    bool tells[5];     // for each time away
  };
  const Volume volumes[] = {
      {"tmpfs", "mount -t tmpfs none \"$OUT\"", {true, true, true, true, true}},
      {"ext4",
       "truncate -s 16M \"$IMAGE\" && mkfs.ext4 -q -I 256 \"$IMAGE\" && mount -o loop \"$IMAGE\" "
       "\"$OUT\"",
       {true, true, true, true, true}},
      {"ext4 with small inodes, whole seconds",
       "truncate -s 16M \"$IMAGE\" && mkfs.ext4 -q -I 128 \"$IMAGE\" && mount -o loop \"$IMAGE\" "
       "\"$OUT\"",
       {true, true, false, true, false}},
  };
  const std::string out = dir_ / "out";
  const std::string image = dir_ / "volume.img";
  const auto setTime = [](const std::string& path, std::int64_t time) {
    const timespec times[2] = {
        {0, UTIME_OMIT}, {static_cast<time_t>(time / kSecond), static_cast<long>(time % kSecond)}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  const auto timeOf = [](const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return std::int64_t{st.st_mtim.tv_sec} * kSecond + st.st_mtim.tv_nsec;
  };
  // An even second, as archives keep times.
  const std::int64_t made = std::int64_t{1700000000} * kSecond;
  for (const Volume& volume : volumes) {
    SCOPED_TRACE(volume.name);
    const std::string mountIt =
        std::string("OUT='") + out + "' IMAGE='" + image + "'; " + volume.make;
    if (std::system(mountIt.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount " << volume.name << " (mkfs.ext4, mount, loop devices)";
    }
    for (std::size_t i = 0; i < std::size(away); ++i) {
      SCOPED_TRACE("an input " + std::to_string(away[i]) + " ns away");
      fs::remove(dir_ / "out/a.bmp");
      addImage("in/a.img", 9, 7, 1);
      setTime(dir_ / "in/a.img", made);
      RunResult r = run({"-u", "in/a.img", "out"});
      EXPECT_EQ(r.out, banner() + "a.img  - Ok\r\n");
      EXPECT_EQ(timeOf(dir_ / "out/a.bmp"), made);
      const Bytes second = addImage("in/a.img", 9, 7, 2);
      setTime(dir_ / "in/a.img", made + away[i]);
      r = run({"-u", "in/a.img", "out"});
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(r.out,
                banner() + (volume.tells[i] ? "a.img  - Ok\r\n" : "a.img  - Up to date\r\n"));
      EXPECT_EQ(contents(dir_ / "out/a.bmp") == second, volume.tells[i]);
    }
    EXPECT_EQ(umount(out.c_str()), 0);
    fs::remove(image);
  }
}

// The output folder moved aside and a new one put in its place while a run
// saves: every later output goes into the folder that its name leads to
// then, and each file's BMP is in one of the two folders, complete. The two
// change places in one step (a rename and a mkdir leave a moment with no
// folder, in which a save fails, as a save by name would; the tests over
// the file system in memory show that and a folder removed and made again).
TEST_F(FileSafetyTest, AnOutputFolderMadeAgainDuringARunTakesTheLaterOutputs) {
  // Long names, so that the lines of the first files fill a pipe of one
  // page and the run waits, with files still to save, until the test has
  // changed the folders (with many workers a run of small files may
  // otherwise save its last file before the test changes them).
  constexpr int kFiles = 300;
  std::string lines;
  std::vector<Bytes> expected;
  for (int i = 0; i < kFiles; ++i) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "f%03d", i);
    const std::string name = std::string(stem).append(100, 'x').append(".img");
    expected.push_back(addImage("in/" + name, 64, 64, static_cast<std::uint32_t>(i + 1)));
    lines += name;
    lines += "  - Ok\r\n";
  }
  {
    fs::remove_all(dir_ / "out");
    fs::remove_all(dir_ / "out.old");
    fs::create_directory(dir_ / "out");
    RunOptions options;
    options.inChild = shrinkStandardOutput;
    options.whileRunning = [&](int, int) {
      for (int tries = 0; tries < 20000 && sortedNamesIn(dir_ / "out").size() < 20; ++tries) {
        usleep(100);
      }
      // A new folder takes the old one's place in one step: the old one is
      // out.old from then on.
      fs::create_directory(dir_ / "out.old");
      const std::string from = dir_ / "out.old";
      const std::string to = dir_ / "out";
      if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) !=
          0) {
        ADD_FAILURE() << "renameat2: " << std::strerror(errno);
      }
    };
    const RunResult r = run({"in/*.img", "out"}, options);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, banner() + lines);
    const std::vector<std::string> later = sortedNamesIn(dir_ / "out");
    const std::vector<std::string> earlier = sortedNamesIn(dir_ / "out.old");
    ASSERT_FALSE(later.empty());
    ASSERT_FALSE(earlier.empty());
    EXPECT_EQ(later.back().substr(0, 4), "f299");
    EXPECT_EQ(earlier.size() + later.size(), std::size_t{kFiles});
    for (const std::string& name : later) {
      EXPECT_EQ(contents(dir_ / ("out/" + name)), expected[std::stoul(name.substr(1, 3))]) << name;
    }
    for (const std::string& name : earlier) {
      EXPECT_EQ(contents(dir_ / ("out.old/" + name)), expected[std::stoul(name.substr(1, 3))])
          << name;
    }
  }
}

// Whether the process `pid`'s first thread, the one that prints, waits in a
// call on standard output (a write to it, or a poll: the run polls nothing
// else), as /proc shows it.
bool waitsOnStandardOutput(int pid) {
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/syscall").c_str(), "r");
  if (file == nullptr) {
    return false;
  }
  long call = -1;
  unsigned long firstArgument = 0;
  const int read = std::fscanf(file, "%ld %lx", &call, &firstArgument);
  std::fclose(file);
  if (read < 1) {
    return false;  // "running"
  }
  return ((call == SYS_write || call == SYS_writev) && read == 2 && firstArgument == 1) ||
#ifdef SYS_poll
         call == SYS_poll ||
#endif
         call == SYS_ppoll;
}

// Waits until the child `pid` is held on its standard output (a full pipe),
// writing or waiting to write: what it has put in place by then does not
// depend on its workers. False after 20 seconds.
bool waitUntilHeldOnStandardOutput(int pid) {
  for (int tries = 0; tries < 20000; ++tries) {
    if (waitsOnStandardOutput(pid)) {
      return true;
    }
    usleep(1000);
  }
  return false;
}

// A run whose standard output is a pipe of one page, with one worker or
// all, and `change` made once it is held on that pipe (what it has put in
// place by then does not depend on its workers).
RunOptions heldOnAFullPipe(bool oneWorker, std::function<void()> change) {
  RunOptions options;
  options.inChild = [oneWorker] {
    shrinkStandardOutput();
    if (oneWorker) {
      useOneProcessor();
    }
  };
  options.whileRunning = [change = std::move(change)](int pid, int) {
    ASSERT_TRUE(waitUntilHeldOnStandardOutput(pid));
    change();
  };
  return options;
}

// Every file below `root`, by its path from there, with its contents; a
// folder as its path and a "/".
std::vector<std::string> treeContents(const fs::path& root) {
  std::vector<std::string> entries;
  if (!fs::exists(root)) {
    return entries;
  }
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      entries.push_back(relative + "/");
    } else {
      const Bytes data = contents(entry.path());
      entries.push_back(relative + " " + std::string(data.begin(), data.end()));
    }
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The output folder of a tree is removed, or renamed, and made again while
// the run is held on a full pipe: the later outputs go into the new folder
// and the folders made again in it, and one worker and all leave the same
// console text and the same files (a file converted ahead of its turn
// holds no folder of the output side).
TEST_F(FileSafetyTest, AnOutputTreeMadeAgainDuringARunLeavesWhatOneWorkerLeaves) {
  constexpr int kFolders = 30;
  constexpr int kFilesPerFolder = 10;
  for (int f = 0; f < kFolders; ++f) {
    char folder[16];
    std::snprintf(folder, sizeof folder, "in/d%02d", f);
    fs::create_directories(dir_ / folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%s/i%02d", folder, i);
      addImage(std::string(name).append(60, 'x').append(".img"), 16, 16,
               static_cast<std::uint32_t>(f * kFilesPerFolder + i + 1));
    }
  }
  struct Change {
    const char* what;
    bool rename;
  };
  for (const Change change :
       {Change{"removed and made again", false}, Change{"renamed and made again", true}}) {
    SCOPED_TRACE(change.what);
    std::vector<std::string> left[2];
    std::string console[2];
    for (const bool oneWorker : {true, false}) {
      fs::remove_all(dir_ / "out");
      fs::remove_all(dir_ / "out.old");
      fs::create_directory(dir_ / "out");
      const RunResult r = run({"in/**/*.img", "out"}, heldOnAFullPipe(oneWorker, [&] {
                                if (change.rename) {
                                  fs::rename(dir_ / "out", dir_ / "out.old");
                                } else {
                                  fs::remove_all(dir_ / "out");
                                }
                                fs::create_directory(dir_ / "out");
                              }));
      EXPECT_EQ(r.exitStatus, 0);
      console[oneWorker] = r.out;
      left[oneWorker] = treeContents(dir_ / "out");
      for (const std::string& old : treeContents(dir_ / "out.old")) {
        left[oneWorker].push_back("old/" + old);
      }
    }
    EXPECT_EQ(console[false], console[true]);
    EXPECT_EQ(left[false], left[true]);
    // The later outputs, the last folder's among them, are in the new folder.
    const std::vector<std::string> later = sortedNamesIn(dir_ / "out");
    EXPECT_FALSE(later.empty());
    EXPECT_EQ(sortedNamesIn(dir_ / "out/d29").size(), std::size_t{kFilesPerFolder});
    EXPECT_EQ(fs::exists(dir_ / "out.old") && !sortedNamesIn(dir_ / "out.old").empty(),
              change.rename);
  }
}

// Inputs changed by another program while the run is held on a full pipe,
// after the search found them and perhaps after workers read them ahead of
// their turn: removed, replaced by a rename, or rewritten in place (the
// header zeroed, the size kept). Each file is converted as it is at its
// turn, so one worker and all leave the same console text, exit status and
// files, and every output is its input's as the input was at its turn.
TEST_F(FileSafetyTest, InputsChangedDuringARunAreConvertedAsTheyAreAtTheirTurn) {
  constexpr int kFiles = 400;
  constexpr int kChangedFrom = 150;
  // What each input's BMP is, before the change and after it.
  std::map<int, Bytes> before;
  std::map<int, Bytes> after;
  struct Change {
    const char* what;
    std::function<void(const fs::path&, int)> change;  // one input, and its number
  };
  const Change changes[] = {
      {"removed", [](const fs::path& input, int) { fs::remove(input); }},
      {"replaced by a rename",
       [&after](const fs::path& input, int i) {
         const fs::path other = input.string() + ".new";
         after[i] = writePatternImage(other, 12, 12, static_cast<std::uint32_t>(5000 + i));
         fs::rename(other, input);
       }},
      {"its header zeroed in place",
       [](const fs::path& input, int) {
         const int fd = open(input.c_str(), O_WRONLY | O_CLOEXEC);
         const std::uint8_t zeros[48] = {};
         EXPECT_EQ(pwrite(fd, zeros, sizeof zeros, 0), static_cast<ssize_t>(sizeof zeros));
         close(fd);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    std::string console[2];
    int status[2] = {};
    std::vector<std::string> left[2];
    for (const bool oneWorker : {true, false}) {
      fs::remove_all(dir_ / "in");
      fs::remove_all(dir_ / "out");
      fs::create_directories(dir_ / "in");
      fs::create_directory(dir_ / "out");
      after.clear();
      for (int i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "in/f%03d.img", i);
        before[i] = addImage(name, 12, 12, static_cast<std::uint32_t>(i + 1));
      }
      const RunResult r = run({"in/*.img", "out"}, heldOnAFullPipe(oneWorker, [&] {
                                for (int i = kChangedFrom; i < kFiles; ++i) {
                                  char name[32];
                                  std::snprintf(name, sizeof name, "in/f%03d.img", i);
                                  change.change(dir_ / name, i);
                                }
                              }));
      console[oneWorker] = r.out;
      status[oneWorker] = r.exitStatus;
      left[oneWorker] = treeContents(dir_ / "out");
      // Every output is the BMP of its input before or after the change.
      for (const std::string& name : sortedNamesIn(dir_ / "out")) {
        const int i = std::stoi(name.substr(1, 3));
        const Bytes made = contents(dir_ / ("out/" + name));
        EXPECT_TRUE(made == before[i] || (after.count(i) != 0 && made == after[i])) << name;
      }
    }
    EXPECT_EQ(console[false], console[true]);
    EXPECT_EQ(status[false], status[true]);
    EXPECT_TRUE(left[false] == left[true]) << "the files left differ";
  }
}

// A folder of the tree is renamed and a link to a folder outside put in its
// place while the run is held on a full pipe: the walk goes on in the folder
// it holds, wherever that is now, never through the link, with one worker
// and with all alike.
TEST_F(FileSafetyTest, AFolderOfTheTreeSwappedForALinkIsNeverEntered) {
  constexpr int kFiles = 200;
  std::string lines = banner();
  for (const char* folder : {"in/a/b", "outside/b"}) {
    fs::create_directories(dir_ / folder);
  }
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "a/f%03d", i);
    const std::string relative = std::string(name).append(60, 'x').append(".img");
    addImage("in/" + relative, 8, 8, static_cast<std::uint32_t>(i + 1));
    lines += relative + "  - Ok\r\n";
  }
  const Bytes deeper = addImage("in/a/b/x.img", 8, 8, 999);
  lines += "a/b/x.img  - Ok\r\n";
  addImage("outside/b/OUTSIDE.img", 8, 8, 7);
  addImage("outside/OUTSIDE.img", 8, 8, 7);
  std::string console[2];
  for (const bool oneWorker : {true, false}) {
    fs::remove_all(dir_ / "out");
    fs::create_directory(dir_ / "out");
    if (fs::is_symlink(dir_ / "in/a")) {  // the run before swapped it
      fs::remove(dir_ / "in/a");
      fs::rename(dir_ / "in/a.moved", dir_ / "in/a");
    }
    const RunResult r = run({"in/**/*.img", "out"}, heldOnAFullPipe(oneWorker, [&] {
                              fs::rename(dir_ / "in/a", dir_ / "in/a.moved");
                              fs::create_directory_symlink(dir_ / "outside", dir_ / "in/a");
                            }));
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, lines);
    EXPECT_TRUE(contents(dir_ / "out/a/b/x.bmp") == deeper);
    EXPECT_FALSE(fs::exists(dir_ / "out/a/OUTSIDE.bmp"));
    EXPECT_FALSE(fs::exists(dir_ / "out/a/b/OUTSIDE.bmp"));
    console[oneWorker] = r.out;
  }
  EXPECT_EQ(console[false], console[true]);
}

// A signal among the saves of a tree of many folders, with one worker and
// with all, the console redirected to a file: the run leaves no folder
// empty (a folder is made for a file at its turn, and one made for the save
// under way is removed by the signal's handler while it is still empty),
// and every output left has its line in the log, which the handler writes
// out from the console's buffer.
TEST_F(FileSafetyTest, ASignalAmongTheSavesOfATreeLeavesNoEmptyFolderAndEveryOutputItsLine) {
  constexpr int kFolders = 600;
  for (int f = 0; f < kFolders; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "in/f%04d/i.img", f);
    fs::create_directories(fs::path(dir_ / name).parent_path());
    addImage(name, 8, 8, static_cast<std::uint32_t>(f + 1));
  }
  const auto outputs = [&] {
    std::size_t count = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_ / "out")) {
      count += entry.is_regular_file() ? 1 : 0;
    }
    return count;
  };
  int interrupted = 0;
  for (int runNumber = 0; runNumber < 16; ++runNumber) {
    SCOPED_TRACE(runNumber);
    const bool oneWorker = runNumber % 2 == 0;
    fs::remove_all(dir_ / "out");
    fs::create_directory(dir_ / "out");
    const int signalNumber = kCleanupSignalsForTests[runNumber % 3];
    const std::size_t after = static_cast<std::size_t>(10 + runNumber * 31 % (kFolders - 100));
    RunOptions options;
    options.oneProcessor = oneWorker;
    options.stdoutPath = dir_ / "log.txt";
    options.whileRunning = [&](int pid, int) {
      for (int tries = 0; tries < 20000 && outputs() < after; ++tries) {
        usleep(100);
      }
      kill(pid, signalNumber);
    };
    const RunResult r = run({"in/**/*.img", "out"}, options);
    if (r.signal == 0) {
      continue;  // the run ended before the signal
    }
    ++interrupted;
    EXPECT_EQ(r.signal, signalNumber);
    const Bytes logged = readFile(dir_ / "log.txt");
    const std::string log(logged.begin(), logged.end());
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_ / "out")) {
      const std::string relative = fs::relative(entry.path(), dir_ / "out").string();
      if (entry.is_directory()) {
        EXPECT_FALSE(fs::is_empty(entry.path())) << "an empty folder: " << relative;
        continue;
      }
      const std::string line = relative.substr(0, relative.size() - 4).append(".img  - Ok\r\n");
      EXPECT_NE(log.find(line), std::string::npos) << "no line for " << relative;
    }
  }
  EXPECT_GT(interrupted, 0);
}

// Whether the signal `signalNumber` sent to the process `pid` waits to be
// taken by one of its threads, as /proc shows it.
bool signalPending(int pid, int signalNumber) {
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (file == nullptr) {
    return false;
  }
  bool pending = false;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long mask = 0;
    if (std::sscanf(line, "ShdPnd: %llx", &mask) == 1) {
      pending = (mask >> (signalNumber - 1) & 1) != 0;
      break;
    }
  }
  std::fclose(file);
  return pending;
}

// A signal while the console's write waits for a reader (a pipe of one
// page, which the test reads 32 bytes at a time and only while the run
// waits on it): the handler writes out, from where the waiting write
// stopped, every line of every output left, to a reader that goes on
// reading; nothing is printed twice. The signal comes once half the
// outputs are on disk, at a moment when the run waits on the console with
// lines of outputs on disk that the pipe does not hold yet: before a page
// of the console's text went out, or once a part of it has.
TEST_F(FileSafetyTest, ASignalWhileTheConsoleWaitsLeavesEveryOutputItsLine) {
  constexpr int kFiles = 240;
  // The console hands its text over at the first name, then at a name once
  // a page (4096 bytes) or more waits. The names' lengths are chosen so
  // that a page's last line crosses its 4096th byte: a write of the page
  // that stops there has taken a part of the line.
  std::string expected = banner();
  std::vector<std::size_t> through;    // the length of the text through each file's line
  std::vector<std::size_t> pageStart;  // where each page that the console hands over starts
  std::size_t waiting = expected.size();
  for (int i = 0; i < kFiles; ++i) {
    const std::size_t room = 4092 - std::min<std::size_t>(waiting, 4092);
    const std::size_t length = room >= 12 && room <= 200 ? room : 60;
    char stem[16];
    std::snprintf(stem, sizeof stem, "f%03d", i);
    const std::string name = std::string(stem).append(length - 8, 'x') + ".img";
    addImage("in/" + name, 2, 2, static_cast<std::uint32_t>(i + 1));
    expected += name;
    waiting += name.size();
    if (i == 0 || waiting >= 4096) {
      pageStart.push_back(expected.size() - waiting);
      waiting = 0;
    }
    expected += "  - Ok\r\n";
    waiting += 8;
    through.push_back(expected.size());
  }
  const auto outputs = [&] {
    std::size_t count = 0;
    for (const std::string& name : sortedNamesIn(dir_ / "out")) {
      count += name[0] != '.' ? 1 : 0;
    }
    return count;
  };
  for (const bool partWay : {false, true}) {
    for (const bool oneWorker : {true, false}) {
      SCOPED_TRACE(std::string(partWay ? "part of a page out" : "before a page") +
                   (oneWorker ? ", one worker" : ", all workers"));
      fs::remove_all(dir_ / "out");
      fs::create_directory(dir_ / "out");
      RunOptions options;
      options.oneProcessor = oneWorker;
      options.inChild = shrinkStandardOutput;
      std::string taken;  // what the test read while the run went on
      bool signalled = false;
      options.whileRunning = [&](int pid, int stdoutFd) {
        // Bounded, so that a run that never comes there fails the test.
        for (int tries = 0; tries < 200000 && !signalled; ++tries) {
          if (!waitsOnStandardOutput(pid)) {
            usleep(100);
            continue;
          }
          const std::size_t onDisk = outputs();
          int inPipe = 0;
          if (ioctl(stdoutFd, FIONREAD, &inPipe) != 0) {
            break;
          }
          const std::size_t out = taken.size() + static_cast<std::size_t>(inPipe);
          const bool atPageStart =
              std::find(pageStart.begin(), pageStart.end(), out) != pageStart.end();
          if (onDisk >= kFiles / 2 && out < through[onDisk - 1] && atPageStart != partWay) {
            kill(pid, SIGINT);
            signalled = true;
            // The test reads on once the handler has the signal: the run's
            // write cannot have gone on in between.
            for (int wait = 0; wait < 200000 && signalPending(pid, SIGINT); ++wait) {
              usleep(100);
            }
            break;
          }
          char piece[32];
          const ssize_t n = read(stdoutFd, piece, sizeof piece);
          if (n <= 0) {
            break;
          }
          taken.append(piece, static_cast<std::size_t>(n));
        }
      };
      const RunResult r = run({"in/*.img", "out"}, options);
      ASSERT_TRUE(signalled);
      EXPECT_EQ(r.signal, SIGINT);
      EXPECT_EQ(r.err, "");
      const std::string printed = taken + r.out;
      // What the run would print, cut short: nothing twice, nothing lost
      // before the end.
      EXPECT_EQ(printed, expected.substr(0, printed.size()));
      const std::size_t left = outputs();
      ASSERT_GE(left, std::size_t{kFiles / 2});
      EXPECT_GE(printed.size(), through[left - 1]) << left << " outputs left";
      EXPECT_EQ(sortedNamesIn(dir_ / "out").size(), left) << "a temporary file was left";
    }
  }
}

}  // namespace
}  // namespace talvor::test
