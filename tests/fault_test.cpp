// Fault tests on the real executable (Linux): failing saves, folders and
// files the user may not touch, standard output that cannot be written,
// memory exhaustion, and memory bounds for huge blocks and huge files. Each
// fault is set up in the child just before the program starts (limits,
// descriptors, user), and the run must end through the normal report with
// exit status 1, never by a signal, and leave no partial output behind.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "support/end_to_end.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"
#include "support/transcript.h"
#include "support/zlib_streams.h"

namespace talvor::test {
namespace {

namespace fs = std::filesystem;

constexpr long kMemoryBoundKiB = 64 * 1024;
constexpr uid_t kNobody = 65534;
constexpr char kCannotDropPrivileges[] =
    "cannot run the executable as an unprivileged user (uid 65534)";

std::string banner() {
  return bannerText() + "\r\n";
}

void setLimit(int resource, rlim_t bytes) {
  const rlimit limit{bytes, bytes};
  if (setrlimit(resource, &limit) != 0) {
    _exit(125);
  }
}

// In the child: become the unprivileged user when running as root. Exit
// status 125 tells the test that this was not possible.
void becomeUnprivileged() {
  if (geteuid() != 0) {
    return;
  }
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
    _exit(125);
  }
}

class FaultTest : public EndToEndTest {
 protected:
  RunResult run(const std::vector<std::string>& args, std::function<void()> inChild = {},
                const std::string& stdoutPath = {}) {
    RunOptions options;
    options.inChild = std::move(inChild);
    options.stdoutPath = stdoutPath;
    return EndToEndTest::run(args, options);
  }

  // Runs as the unprivileged user when the tests run as root; nothing when
  // that user cannot be had or cannot run the executable.
  std::optional<RunResult> runUnprivileged(const std::vector<std::string>& args) {
    RunResult result = run(args, becomeUnprivileged);
    if (result.exitStatus == 125 || result.exitStatus == 127) {
      return std::nullopt;
    }
    return result;
  }

  std::string text(const std::string& name) {
    const Bytes bytes = readFile(dir_ / name);
    return std::string(bytes.begin(), bytes.end());
  }
};

// ---- saving ----

TEST_F(FaultTest, AFailedSaveKeepsTheEarlierOutputAndLeavesNoTemporaryFile) {
  struct Case {
    std::string what;
    bool callerIgnoresSignal;
    bool earlierOutput;
  };
  const std::vector<Case> cases = {
      {"signal ignored, earlier output", true, true},
      {"signal ignored, no earlier output", true, false},
      // The program must not depend on its caller for this.
      {"signal at its default, earlier output", false, true},
  };
  for (const Case& c : cases) {
    reset();
    addImage("in/a.img", 256, 256);  // a BMP of 66614 bytes
    if (c.earlierOutput) {
      writeFile(dir_ / "out/a.bmp", std::string("an earlier run's output"));
    }
    const RunResult r = run({"in/a.img", "out"}, [&c] {
      signal(SIGXFSZ, c.callerIgnoresSignal ? SIG_IGN : SIG_DFL);
      setLimit(RLIMIT_FSIZE, 16 * 1024);
    });
    EXPECT_EQ(r.signal, 0) << c.what;
    EXPECT_EQ(r.exitStatus, 1) << c.what;
    EXPECT_EQ(r.out, banner() + "a.img" + report("EWriteError", "Stream write error.")) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    if (c.earlierOutput) {
      EXPECT_EQ(sortedNamesIn(dir_ / "out"), std::vector<std::string>{"a.bmp"}) << c.what;
      EXPECT_EQ(text("out/a.bmp"), "an earlier run's output") << c.what;
    } else {
      EXPECT_EQ(sortedNamesIn(dir_ / "out"), std::vector<std::string>{}) << c.what;
    }
  }
}

TEST_F(FaultTest, AFailedSaveStopsTheRunAfterTheFilesBeforeIt) {
  const Bytes small = addImage("in/1.img", 4, 4);
  addImage("in/2.img", 256, 256);
  addImage("in/3.img", 4, 4);
  const RunResult r = run({"in/*.img", "out"}, [] { setLimit(RLIMIT_FSIZE, 16 * 1024); });
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out,
            banner() + "1.img  - Ok\r\n2.img" + report("EWriteError", "Stream write error."));
  EXPECT_EQ(sortedNamesIn(dir_ / "out"), std::vector<std::string>{"1.bmp"});
  EXPECT_EQ(readFile(dir_ / "out/1.bmp"), small);
}

// ---- permissions ----

// Few open files allowed: the run queues fewer files, down to one at a
// time, and converts every file as it does with no such limit, however many
// workers it has.
TEST_F(FaultTest, FewOpenFilesAllowedStillConvertEveryFile) {
  constexpr int kFiles = 60;
  for (const rlim_t files : {rlim_t{12}, rlim_t{24}, rlim_t{40}}) {
    SCOPED_TRACE(files);
    reset();
    std::vector<Bytes> expected;
    std::string lines = banner();
    for (int i = 0; i < kFiles; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%03d", i);
      // The first big, so that the files after it wait for their turn
      // converted, with their outputs open.
      const auto width = static_cast<std::uint16_t>(i == 0 ? 2048 : 40 + i);
      expected.push_back(addImage("in/" + std::string(name) + ".img", width, i == 0 ? 2048 : 30,
                                  static_cast<std::uint32_t>(i)));
      lines += std::string(name) + ".img  - Ok\r\n";
    }
    const RunResult r = run({"in/*.img", "out"}, [files] { setLimit(RLIMIT_NOFILE, files); });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, lines);
    ASSERT_EQ(sortedNamesIn(dir_ / "out").size(), std::size_t{kFiles});
    for (int i = 0; i < kFiles; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "out/%03d.bmp", i);
      EXPECT_TRUE(readFile(dir_ / name) == expected[static_cast<std::size_t>(i)]) << name;
    }
  }
}

TEST_F(FaultTest, AnOutputFolderThatCannotBeWrittenGivesEFCreateError) {
  writeFile(dir_ / "in/a.img", std::string("rejected before the failing file"));
  addImage("in/b.img", 3, 3);
  fs::permissions(dir_ / "out", fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  const std::optional<RunResult> r = runUnprivileged({"in/*.img", "out"});
  if (!r) {
    GTEST_SKIP() << kCannotDropPrivileges;
  }
  EXPECT_EQ(r->signal, 0);
  EXPECT_EQ(r->exitStatus, 1);
  EXPECT_EQ(r->out, banner() + "a.img  - Wrong format\r\nb.img" +
                        report("EFCreateError", "Cannot create file out/b.bmp."));
  EXPECT_EQ(sortedNamesIn(dir_ / "out"), std::vector<std::string>{});
}

TEST_F(FaultTest, AnInputThatCannotBeReadGivesEFOpenError) {
  addImage("in/a.img", 3, 3);
  addImage("in/b.img", 3, 3);
  fs::permissions(dir_ / "in/a.img", fs::perms::none);
  fs::permissions(dir_ / "out", fs::perms::all);
  const std::optional<RunResult> r = runUnprivileged({"in/*.img", "out"});
  if (!r) {
    GTEST_SKIP() << kCannotDropPrivileges;
  }
  EXPECT_EQ(r->signal, 0);
  EXPECT_EQ(r->exitStatus, 1);
  EXPECT_EQ(r->out, banner() + "a.img" + report("EFOpenError", "Cannot open file in/a.img."));
  // The run ended there: b.img was not tried.
  EXPECT_EQ(sortedNamesIn(dir_ / "out"), std::vector<std::string>{});
}

// ---- a listing that fails part-way ----

// The system's readdir() fails with EIO after `entries` entries of the
// folder `folder` (a path from the test's folder) in the child, through the
// preloaded library TALVOR_READDIR_FAULT.
std::function<void()> failListing(const fs::path& folder, int entries) {
  return [folder, entries] {
    const std::string options =
        std::string(std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "") +
        ":verify_asan_link_order=0";
    if (setenv("LD_PRELOAD", TALVOR_READDIR_FAULT, 1) != 0 ||
        setenv("TALVOR_READDIR_FAIL_FOLDER", folder.c_str(), 1) != 0 ||
        setenv("TALVOR_READDIR_FAIL_AFTER", std::to_string(entries).c_str(), 1) != 0 ||
        setenv("ASAN_OPTIONS", options.c_str(), 1) != 0) {
      _exit(125);
    }
  };
}

// A folder whose listing fails part-way ends the run as a folder of a tree
// that cannot be listed does, once the files before it are done, and with
// --keep-going it is one failed file, with its line: its files are never
// taken for all there are. A folder listed whole (more entries allowed than
// it has) converts as without the fault, so the failure is the listing's
// alone. One worker and all alike.
TEST_F(FaultTest, AListingThatFailsPartWayEndsTheRun) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* folder;
    int entries;
    int exitStatus;
    std::string out;
    std::vector<std::string> outputs;
  };
  // in/ holds a.img, b.img, c.img; in/t/ holds a.img, sub/ and z/; in/t/sub/
  // b.img, c.img and d.img; in/t/z/ e.img. Each folder's listing fails
  // after "." and ".." and one entry, before its end.
  const std::string ok = "  - Ok\r\n";
  const std::vector<Case> cases = {
      {"one folder listed whole",
       {"in/*.img", "out"},
       "in",
       100,
       0,
       banner() + "a.img" + ok + "b.img" + ok + "c.img" + ok,
       {"a.bmp", "b.bmp", "c.bmp"}},
      {"one folder",
       {"in/*.img", "out"},
       "in",
       3,
       1,
       banner() + report("EFOpenError", "Cannot open file in."),
       {}},
      {"one folder, going on",
       {"-k", "in/*.img", "out"},
       "in",
       3,
       1,
       banner() + "in  - Failed: EFOpenError: Cannot open file in\r\n1 of 1 files failed\r\n",
       {}},
      {"a tree's folder",
       {"in/t/**/*.img", "out"},
       "in/t/sub",
       3,
       1,
       banner() + "a.img" + ok + report("EFOpenError", "Cannot open file in/t/sub."),
       {"a.bmp"}},
      {"a tree's folder, going on",
       {"-k", "in/t/**/*.img", "out"},
       "in/t/sub",
       3,
       1,
       banner() + "a.img" + ok + "sub  - Failed: EFOpenError: Cannot open file in/t/sub\r\n" +
           "z/e.img" + ok + "1 of 3 files failed\r\n",
       {"a.bmp", "z"}},
      {"a tree's root",
       {"in/t/**/*.img", "out"},
       "in/t",
       3,
       1,
       banner() + report("EFOpenError", "Cannot open file in/t."),
       {}},
      {"a tree's root, going on",
       {"-k", "in/t/**/*.img", "out"},
       "in/t",
       3,
       1,
       banner() + "in/t  - Failed: EFOpenError: Cannot open file in/t\r\n1 of 1 files failed\r\n",
       {}},
  };
  for (const char* image : {"in/a.img", "in/b.img", "in/c.img", "in/t/a.img", "in/t/sub/b.img",
                            "in/t/sub/c.img", "in/t/sub/d.img", "in/t/z/e.img"}) {
    fs::create_directories(fs::path(dir_ / image).parent_path());
    addImage(image, 3, 3);
  }
  for (const Case& c : cases) {
    for (const bool oneProcessor : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (oneProcessor ? ", one worker" : ", all workers"));
      fs::remove_all(dir_ / "out");
      fs::create_directory(dir_ / "out");
      RunOptions options;
      options.oneProcessor = oneProcessor;
      options.inChild = failListing(dir_ / c.folder, c.entries);
      const RunResult r = EndToEndTest::run(c.args, options);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.exitStatus, c.exitStatus);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(sortedNamesIn(dir_ / "out"), c.outputs);
    }
  }
}

// ---- a disk that fills ----

// in/a.img (4096 × 4096) and in/b.img (64 × 64) into a file system with
// room for a.bmp alone: one worker puts a.bmp in place and fails b.img for
// want of room, and so do all workers, although the small later file may
// take its room first: a failure for want of room while later files are
// under way is tried again alone. Nothing else is left.
TEST_F(FaultTest, AFullDiskFailsTheFileThatOneWorkerWouldFail) {
  // A file system of our own: a tmpfs of a given size in a mount namespace
  // of this test's process, which its children share.
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "cannot make a mount namespace (not root?): " << std::strerror(errno);
  }
  constexpr std::uint64_t kPage = 4096;
  const auto pages = [&](std::uint64_t bytes) { return (bytes + kPage - 1) / kPage; };
  const std::uint64_t aSize = 1078 + std::uint64_t{4096} * 4096;
  const std::uint64_t room = (pages(aSize) + 1) * kPage;  // b.bmp needs 2 pages more
  for (const bool oneWorker : {true, false}) {
    SCOPED_TRACE(oneWorker ? "one worker" : "all workers");
    reset();
    const Bytes a = addImage("in/a.img", 4096, 4096, 1);
    addImage("in/b.img", 64, 64, 2);
    const std::string out = dir_ / "out";
    ASSERT_EQ(mount("tmpfs", out.c_str(), "tmpfs", 0, ("size=" + std::to_string(room)).c_str()), 0)
        << std::strerror(errno);
    RunOptions options;
    options.oneProcessor = oneWorker;
    const RunResult r = EndToEndTest::run({"in/*.img", "out"}, options);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out,
              banner() + "a.img  - Ok\r\nb.img" + report("EWriteError", "Stream write error."));
    EXPECT_EQ(sortedNamesIn(out), std::vector<std::string>{"a.bmp"});
    EXPECT_TRUE(readFile(dir_ / "out/a.bmp") == a);
    umount(out.c_str());
  }
}

// ---- standard output ----

TEST_F(FaultTest, StandardOutputThatCannotBeWrittenEndsTheRunWithStatus1) {
  struct Case {
    std::string what;
    std::string stdoutPath;
    std::function<void()> inChild;
    int code;  // the code in the report's message
  };
  const std::vector<Case> cases = {
      {"a full device", "/dev/full", {}, ENOSPC},
      {"a pipe whose reader has gone",
       {},
       [] {
         int ends[2];
         if (pipe(ends) != 0) {
           _exit(125);
         }
         close(ends[0]);
         dup2(ends[1], STDOUT_FILENO);
         close(ends[1]);
         // The program must not depend on its caller ignoring SIGPIPE.
         signal(SIGPIPE, SIG_DFL);
       },
       EPIPE},
      {"closed at start", {}, [] { close(STDOUT_FILENO); }, 105},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"in/a.img", "out"}}) {
      reset();
      addImage("in/a.img", 3, 3);
      const RunResult r = run(args, c.inChild, c.stdoutPath);
      const std::string what = c.what + (args.empty() ? ", usage line" : ", one file");
      EXPECT_EQ(r.signal, 0) << what;
      EXPECT_EQ(r.exitStatus, 1) << what;
      EXPECT_EQ(r.out, "") << what;
      // With standard output gone, the report goes to standard error.
      EXPECT_EQ(r.err, report("EInOutError", "I/O error " + std::to_string(c.code) + ".")) << what;
      // The file's name could not be shown, so it was not converted.
      EXPECT_EQ(sortedNamesIn(dir_ / "out"), std::vector<std::string>{}) << what;
    }
  }
}

// ---- memory ----

// A packed image file of `size` bytes, sparse beyond its header: the header
// claims `width` × `height` and the given packedSize.
void writeSparseImage(const std::string& path, std::uint64_t size, std::uint16_t width,
                      std::uint16_t height, std::int32_t packedSize) {
  writeFile(path, packedImageHeader(width, height, 0, {.packedSize = packedSize}));
  fs::resize_file(path, size);
}

TEST_F(FaultTest, RunningOutOfMemoryIsReportedAsAnError) {
  if (kSanitized) {
    GTEST_SKIP() << "address-space limits do not apply to a sanitized build";
  }
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
  };
  // Both are converted from memory, and neither fits in 40 MiB of address
  // space.
  const std::vector<Case> cases = {
      // 8000 × 8000 pixels: 61 MiB for the inflated indices.
      {"big image",
       [](const std::string& path) {
         writeFile(path, packImage(8000, 8000, patternPixels(100, 1)));
       }},
      // An accepted file of 40 MiB, loaded whole.
      {"big file",
       [](const std::string& path) {
         const std::uint64_t size = std::uint64_t{40} << 20;
         writeSparseImage(path, size, 16, 16, static_cast<std::int32_t>(size - 816));
       }},
  };
  const std::string streamFull =
      banner() + "a.img" + report("EStreamError", "Out of memory while expanding memory stream.");
  const std::string heapFull = banner() + "a.img" + report("EOutOfMemory", "Out of memory.");
  for (const Case& c : cases) {
    reset();
    c.make(dir_ / "in/a.img");
    const RunResult r = run({"in/a.img", "out"}, [] {
      useOneProcessor();
      setLimit(RLIMIT_AS, rlim_t{40} << 20);
      // Should the limit fail to bite, no huge BMP is written.
      setLimit(RLIMIT_FSIZE, rlim_t{1} << 20);
    });
    EXPECT_EQ(r.signal, 0) << c.what;
    EXPECT_EQ(r.exitStatus, 1) << c.what;
    EXPECT_TRUE(r.out == streamFull || r.out == heapFull) << c.what << ": " << r.out;
    EXPECT_EQ(sortedNamesIn(dir_ / "out"), std::vector<std::string>{}) << c.what;
  }
}

// A limit of the address space (ulimit -v) that one worker's run fits in or
// not: all workers leave the same, at each limit, as a file that fails
// while others are under way is converted again alone, with the other
// workers ended and what the run kept for later files given back.
TEST_F(FaultTest, AnAddressSpaceLimitGivesWhatOneWorkerGives) {
  if (kSanitized) {
    GTEST_SKIP() << "address-space limits do not apply to a sanitized build";
  }
  // Big images among small ones, in a tree, so that the workers hold big
  // buffers at once.
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {
      {512, 512},   {1024, 768}, {3000, 2000}, {300, 200}, {2000, 1500}, {640, 480},
      {3000, 2000}, {800, 600},  {1500, 1500}, {256, 256}, {2500, 2000}, {700, 700}};
  for (const char* folder : {"in/d0", "in/d1", "in/d2"}) {
    fs::create_directories(dir_ / folder);
  }
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "in/d%zu/i%zu.img", i % 3, i);
    addImage(name, sizes[i].first, sizes[i].second, static_cast<std::uint32_t>(i));
  }
  bool allConverted = false;
  bool someFailed = false;
  // From 12 MiB: below, the stacks of the workers' threads (256 KiB each),
  // which one worker does not have, leave the run itself too little.
  for (rlim_t mebibytes = 12; mebibytes <= 28; mebibytes += 2) {
    SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
    std::vector<RunResult> results;
    std::vector<std::vector<std::string>> left;
    for (const bool oneWorker : {true, false}) {
      fs::remove_all(dir_ / "out");
      fs::create_directory(dir_ / "out");
      results.push_back(run({"in/**/*.img", "out"}, [oneWorker, mebibytes] {
        if (oneWorker) {
          useOneProcessor();
        }
        setLimit(RLIMIT_AS, mebibytes << 20);
      }));
      std::vector<std::string> files;
      for (const auto& entry : fs::recursive_directory_iterator(dir_ / "out")) {
        files.push_back(fs::relative(entry.path(), dir_ / "out").string() + " " +
                        (entry.is_regular_file() ? std::to_string(entry.file_size()) : "/"));
      }
      std::sort(files.begin(), files.end());
      left.push_back(files);
    }
    EXPECT_EQ(results[1].signal, 0);
    EXPECT_EQ(results[1].exitStatus, results[0].exitStatus);
    EXPECT_EQ(results[1].out, results[0].out);
    EXPECT_EQ(left[1], left[0]);
    allConverted = allConverted || results[0].exitStatus == 0;
    someFailed = someFailed || results[0].exitStatus != 0;
  }
  EXPECT_TRUE(allConverted) << "no limit tried lets the tree convert";
  EXPECT_TRUE(someFailed) << "every limit tried lets the tree convert";
}

TEST_F(FaultTest, ABlockOfOneGibibyteForASmallImageConvertsInBoundedMemory) {
  const Bytes pixels = patternPixels(16, 16);
  const Bytes block = hugeZeroStream(pixels, 1024);
  writeFile(dir_ / "in/a.img", packImage(16, 16, pixels, PackOptions().withBlock(block)));
  const RunResult r = run({"in/a.img", "out"});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, banner() + "a.img  - Ok\r\n");
  EXPECT_EQ(readFile(dir_ / "out/a.bmp"), expectedBmp(16, 16, pixels, testPalette()));
  std::cout << "peak resident memory: " << r.maxRssKiB << " KiB for a block of " << block.size()
            << " bytes\n";
  if (!kSanitized) {
    EXPECT_LT(r.maxRssKiB, kMemoryBoundKiB);
  }
}

TEST_F(FaultTest, ASparseFileOfThreeGibibytesIsRejectedInBoundedMemory) {
  const std::uint64_t size = std::uint64_t{3} << 30;
  // packedSize holds the size less 816 cut to 32 bits: no wrap may accept it.
  writeSparseImage(dir_ / "in/big.img", size, 16, 16, static_cast<std::int32_t>(size - 816));
  const RunResult r = run({"in/big.img", "out"});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, banner() + "big.img  - Wrong format\r\n");
  EXPECT_EQ(sortedNamesIn(dir_ / "out"), std::vector<std::string>{});
  std::cout << "peak resident memory: " << r.maxRssKiB << " KiB\n";
  if (!kSanitized) {
    EXPECT_LT(r.maxRssKiB, kMemoryBoundKiB);
  }
}

// Files and images too big to hold in memory are streamed: the block read
// in chunks, the rows written in bands at their place in the BMP.
TEST_F(FaultTest, StreamedConversionsStayWithinTheirMemory) {
  const Bytes tinyPixels = patternPixels(16, 16);
  struct Case {
    std::string what;
    std::uint16_t width;
    std::uint16_t height;
    std::function<void(const std::string&)> make;
    // The BMP's first bytes after the colour table, bottom row first; the
    // rest is zero.
    Bytes rowsStart;
  };
  const Bytes nothing;
  const std::vector<Case> cases = {
      // 2 GiB, sparse: a small stream, then zeros that follow its end.
      {"2 GiB file", 16, 16,
       [&](const std::string& path) {
         const Bytes block = zlibCompress(tinyPixels);
         const std::uint64_t size = std::uint64_t{INT32_MAX} + 816;
         writeSparseImage(path, size, 16, 16, INT32_MAX);
         std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
         out.seekp(48);
         out.write(reinterpret_cast<const char*>(block.data()),
                   static_cast<std::streamsize>(block.size()));
       },
       [&] {
         const Bytes bmp = expectedBmp(16, 16, tinyPixels, Bytes());
         return Bytes(bmp.begin() + 1078, bmp.begin() + 1078 + 64);
       }()},
      // A block of 8 bytes for 512 MiB of pixels: all of them zero.
      {"65535 x 8192, empty content", 65535, 8192,
       [](const std::string& path) { writeFile(path, packImage(65535, 8192, {})); }, nothing},
      {"65535 x 65535, empty content", 65535, 65535,
       [](const std::string& path) { writeFile(path, packImage(65535, 65535, {})); }, nothing},
      // 256 MiB of content from a block of 256 KiB.
      {"a bomb", 65535, 8192,
       [](const std::string& path) {
         const Bytes head(65535, 7);
         writeFile(path, packImage(65535, 8192, head,
                                   PackOptions().withBlock(hugeZeroStream(head, 256))));
       },
       Bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    c.make(dir_ / "in/a.img");
    const RunResult r = run({"in/a.img", "out"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, banner() + "a.img  - Ok\r\n");
    // The size, the headers and a look at the rows.
    const std::uint64_t stride = (c.width + 3u) / 4u * 4u;
    EXPECT_EQ(std::filesystem::file_size(dir_ / "out/a.bmp"), 1078 + stride * c.height);
    std::ifstream bmp(dir_ / "out/a.bmp", std::ios::binary);
    Bytes start(1078 + 64);
    bmp.read(reinterpret_cast<char*>(start.data()), static_cast<std::streamsize>(start.size()));
    const auto le32 = [&](std::size_t at) {
      return std::uint32_t{start[at]} | std::uint32_t{start[at + 1]} << 8 |
             std::uint32_t{start[at + 2]} << 16 | std::uint32_t{start[at + 3]} << 24;
    };
    EXPECT_EQ(start[0], 'B');
    EXPECT_EQ(start[1], 'M');
    EXPECT_EQ(le32(2), static_cast<std::uint32_t>(1078 + stride * c.height));
    EXPECT_EQ(le32(18), c.width);
    EXPECT_EQ(le32(22), c.height);
    Bytes rows(start.begin() + 1078, start.end());
    Bytes want(64, 0);
    std::copy_n(c.rowsStart.begin(), std::min<std::size_t>(c.rowsStart.size(), 64), want.begin());
    EXPECT_EQ(rows, want);
    std::cout << c.what << ": peak resident memory " << r.maxRssKiB << " KiB\n";
    if (!kSanitized) {
      EXPECT_LT(r.maxRssKiB, kMemoryBoundKiB);
    }
  }
}

}  // namespace
}  // namespace talvor::test
