// One worker against many: the same run with the executable pinned to one
// processor (one worker, no threads) and free to use them all gives the same
// console bytes, exit status and output folder, whatever the files and
// wherever a failure falls (the child is pinned before it starts).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/errors.h"
#include "driver/driver.h"
#include "platform/platform.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/random.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace talvor::test {
namespace {

namespace fs = std::filesystem;

// Everything a run leaves behind: what it printed, how it ended, and every
// file in the output folder with its bytes.
struct Outcome {
  std::string out;
  int exitStatus = -1;
  std::map<std::string, Bytes> files;

  bool operator==(const Outcome&) const = default;
};

Outcome runIn(const TempDir& dir, bool oneWorker) {
  fs::remove_all(dir / "out");
  fs::create_directory(dir / "out");
  RunOptions options;
  options.workingDirectory = dir.path();
  options.oneProcessor = oneWorker;
  const RunResult r = runProgram(TALVOR_EXE, {"in/*", "out"}, options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_NE(r.exitStatus, 125) << "the child could not be pinned to one processor";
  // The report's code address too: one worker and all raise each failure
  // from the same place.
  Outcome outcome{r.out, r.exitStatus, {}};
  for (const std::string& name : sortedNamesIn(dir / "out")) {
    outcome.files[name] = readFile(dir / ("out/" + name));
  }
  return outcome;
}

// `count` files of random sizes in `dir`/in, some rejected, and, when
// `failAt` is in range, one whose block is damaged.
void writeCorpus(const TempDir& dir, std::size_t count, std::size_t failAt, std::uint32_t seed) {
  fs::create_directories(dir / "in");
  Random random(seed);
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "in/f%05zu.img", i);
    const auto width = static_cast<std::uint16_t>(random.below(300));
    const auto height = static_cast<std::uint16_t>(random.below(200));
    const Bytes pixels = patternPixels(width, height, random.next());
    PackOptions options;
    if (random.below(10) == 0) {
      options.withMark(0);  // "Wrong format"
    }
    if (i == failAt) {
      Bytes block = zlibCompress(pixels);
      block[block.size() / 2] ^= 0x55;
      block.back() ^= 0x01;
      options.withBlock(block);
    }
    writeFile(dir / name, packImage(width, height, pixels, options));
  }
}

TEST(Workers, OneWorkerAndAllGiveTheSameRun) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    TempDir dir;
    const std::size_t count = 40 + seed * 7;
    // A failure somewhere, or none at all.
    const std::size_t failAt = seed == 4 ? count : (seed * 977) % count;
    writeCorpus(dir, count, failAt, seed);
    const Outcome one = runIn(dir, true);
    const Outcome all = runIn(dir, false);
    EXPECT_EQ(one.out, all.out);
    EXPECT_EQ(one.exitStatus, all.exitStatus);
    EXPECT_EQ(one.exitStatus, failAt < count ? 1 : 0);
    EXPECT_TRUE(one.files == all.files);
    EXPECT_EQ(one.files.size() + (failAt < count ? 1 : 0) <= count, true);
  }
}

// Two inputs whose outputs have one name, among other files: the second
// one's save is refused with the same report, its code address included,
// with one worker and with all, whether it is converted ahead of its turn
// or at it.
TEST(Workers, TwoInputsWithOneOutputFailTheSameWayWithAnyNumberOfWorkers) {
  TempDir dir;
  fs::create_directories(dir / "in");
  for (int i = 0; i < 30; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "in/f%02d.img", i);
    writeFile(dir / name, packImage(64, 64, patternPixels(64, 64, static_cast<unsigned>(i))));
  }
  writeFile(dir / "in/f10.pak", packImage(8, 8, patternPixels(8, 8, 99)));
  const Outcome one = runIn(dir, true);
  const Outcome all = runIn(dir, false);
  EXPECT_EQ(one.exitStatus, 1);
#ifdef _WIN32
  const std::string refused = "Cannot create file out\\f10.bmp.";
#else
  const std::string refused = "Cannot create file out/f10.bmp.";
#endif
  EXPECT_NE(one.out.find(refused), std::string::npos) << one.out;
  EXPECT_EQ(one.out, all.out);
  EXPECT_TRUE(one.files == all.files);
}

// Many files with a failure far into them, again and again: the files
// before the failure are all converted, none after it, and nothing else is
// left in the folder.
TEST(Workers, AFailureAtFile1200LeavesExactly1200Outputs) {
  TempDir dir;
  constexpr std::size_t kFiles = 2000;
  constexpr std::size_t kFailAt = 1200;
  fs::create_directories(dir / "in");
  const Bytes pixels = patternPixels(8, 8);
  const Bytes good = packImage(8, 8, pixels);
  Bytes damaged = zlibCompress(pixels);
  damaged.back() ^= 0x01;
  const Bytes bad = packImage(8, 8, pixels, PackOptions().withBlock(damaged));
  for (std::size_t i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "in/f%05zu.img", i);
    writeFile(dir / name, i == kFailAt ? bad : good);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Outcome all = runIn(dir, false);
    EXPECT_EQ(all.exitStatus, 1);
    ASSERT_EQ(all.files.size(), kFailAt);
    EXPECT_EQ(all.files.begin()->first, "f00000.bmp");
    EXPECT_EQ(all.files.rbegin()->first, "f01199.bmp");
    EXPECT_TRUE(
        maskAddress(all.out).ends_with("f01200.img" + report("EZCompressionError", "data error.")));
  }
}

// The run in this process with `workers` workers, whatever the machine has:
// what the console got, and the error that ended the run, if one did.
std::string consoleText;
void toConsoleText(const char* data, std::size_t size) {
  consoleText.append(data, size);
}

// `blocked`, when not empty, names an output that a folder takes the place
// of, so that its save is refused when it is put in place.
Outcome runInProcess(const TempDir& dir, unsigned workers, const std::string& blocked = {}) {
  fs::remove_all(dir / "out");
  fs::create_directory(dir / "out");
  if (!blocked.empty()) {
    fs::create_directory(dir / ("out/" + blocked));
  }
  consoleText.clear();
  Outcome outcome;
  Console console(&toConsoleText);
  try {
    (void)runConversion({dir / "in/*", dir / "out"}, console, RunSettings{workers},
                        platform::systemFileSystem());
    console.flush();
    outcome.exitStatus = 0;
  } catch (const Exception& e) {
    console.flush();
    consoleText += std::string(e.kindName()) + ": " + e.message();
    outcome.exitStatus = 1;
  }
  outcome.out = consoleText;
  for (const std::string& name : sortedNamesIn(dir / "out")) {
    const std::string path = dir / ("out/" + name);
    outcome.files[name] = fs::is_directory(path) ? Bytes{} : readFile(path);
  }
  return outcome;
}

// More workers than this machine may have processors, in process: each
// number of them gives the run of one.
TEST(Workers, AnyNumberOfWorkersGivesTheRunOfOne) {
  // A damaged block somewhere, none at all, and an output refused only when
  // it is put in place.
  for (const std::uint32_t seed : {5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(seed);
    TempDir dir;
    const std::size_t count = 60 + seed * 5;
    const std::size_t failAt = seed >= 7 ? count : (seed * 631) % count;
    writeCorpus(dir, count, failAt, seed);
    const std::string blocked = seed == 8 ? "f00041.bmp" : "";
    const Outcome one = runInProcess(dir, 1, blocked);
    EXPECT_EQ(one.exitStatus, failAt < count || !blocked.empty() ? 1 : 0);
    for (const unsigned workers : {2u, 3u, 8u}) {
      SCOPED_TRACE(workers);
      const Outcome many = runInProcess(dir, workers, blocked);
      EXPECT_EQ(one.out, many.out);
      EXPECT_EQ(one.exitStatus, many.exitStatus);
      EXPECT_TRUE(one.files == many.files);
    }
  }
}

// `folder` and `name` joined ("f/" and "a" give "f/a").
std::string joined(std::string folder, const std::string& name) {
  folder += name;
  return folder;
}

// A folder converted into itself: no output replaces a packed image that the
// run takes as an input, before or after it in the run's order, with one
// worker or all; a BMP of an earlier run, which the run only reports as of
// the wrong format, is replaced as any file is.
TEST(Workers, AnOutputNeverReplacesAnInputThatTheRunConverts) {
  [[maybe_unused]] const char separator = platform::pathStyle().separator;
  const Bytes notPacked = {'B', 'M', 0, 0};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, bool>> files;  // name, and whether packed (or a BMP)
    std::string out;                                  // after the banner
    int exitStatus;
    std::vector<std::string> replaced;  // files that hold a BMP afterwards
  };
  const std::vector<Case> cases = {
#ifndef _WIN32
      // The search on Windows finds files one at a time: the check sees the
      // inputs that the run has opened (doc/files-on-disk.md).
      {"a later packed input under the output's name",
       {{"a", true}, {"a.bmp", true}},
       joined("a", report("EFCreateError",
                          joined(joined("Cannot create file f", {separator}), "a.bmp."))),
       1,
       {}},
#endif
      {"a later BMP under the output's name",
       {{"a", true}, {"a.bmp", false}},
       "a  - Ok\r\na.bmp  - Wrong format\r\n",
       0,
       {"a.bmp"}},
      {"an earlier BMP under the output's name",
       {{"x.bmp", false}, {"x.img", true}},
       "x.bmp  - Wrong format\r\nx.img  - Ok\r\n",
       0,
       {"x.bmp"}},
  };
  for (const Case& c : cases) {
    for (const bool oneWorker : {true, false}) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(oneWorker ? "one worker" : "all workers");
      TempDir dir;
      fs::create_directory(dir / "f");
      std::map<std::string, Bytes> before;
      std::uint32_t seed = 1;
      for (const auto& [name, packed] : c.files) {
        if (packed) {
          writePatternImage(dir / joined("f/", name), 6, 5, seed++);
        } else {
          writeFile(dir / joined("f/", name), notPacked);
        }
        before[name] = readFile(dir / joined("f/", name));
      }
      RunOptions options;
      options.workingDirectory = dir.path();
      options.oneProcessor = oneWorker;
      const RunResult r = runProgram(TALVOR_EXE, {"f/*", "f"}, options);
      EXPECT_EQ(maskAddress(r.out), joined(joined(bannerText(), "\r\n"), c.out));
      EXPECT_EQ(r.exitStatus, c.exitStatus);
      for (const auto& [name, packed] : c.files) {
        const Bytes now = readFile(dir / joined("f/", name));
        const bool replaced =
            std::find(c.replaced.begin(), c.replaced.end(), name) != c.replaced.end();
        EXPECT_EQ(now == before[name], !replaced) << name;
        if (replaced) {
          EXPECT_EQ(now.size() > 2 ? std::string(now.begin(), now.begin() + 2) : "", "BM") << name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace talvor::test
