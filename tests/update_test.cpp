// --update in process, over the file system in memory, with one worker and
// with four: what an earlier run left is kept where it is up to date (a
// regular file under the output's name, of the size the header gives, with
// its input's time as the output's volume keeps it) and converted again
// where anything changed, on volumes of every grain, whichever way the
// outputs were written (unnamed files, named temporary files, in place).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/errors.h"
#include "driver/driver.h"
#include "support/fixtures.h"
#include "support/memory_file_system.h"

namespace talvor {
namespace {

using test::Bytes;
using test::MemoryFileSystem;

constexpr std::int64_t kSecond = 1000000000;
// An even second, as archives and FAT keep times.
constexpr std::int64_t kMade = std::int64_t{1700000000} * kSecond;

std::string consoleText;
std::function<void()> consoleWritten;
void toConsoleText(const char* data, std::size_t size) {
  consoleText.append(data, size);
  if (consoleWritten) {
    consoleWritten();
  }
}

// How the outputs are written.
enum class Writing { kUnnamed, kNamedTemporary, kInPlace };

struct Tree {
  MemoryFileSystem memory;
  std::map<std::string, Bytes> bmps;  // each input's BMP, by the input's stem

  Tree(std::int64_t step, bool roundsUp, Writing writing) {
    memory.makeFolder("in");
    memory.makeFolder("out");
    memory.putOnOtherVolume("out");
    memory.keepTimesAt("out", step, roundsUp);
    memory.unnamedFiles = writing == Writing::kUnnamed;
    for (const char* stem : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) {
      addImage(stem, static_cast<std::uint32_t>(stem[0]), kMade);
    }
    memory.writeFile("in/h.pak", test::packImage(6, 4, test::patternPixels(6, 4, 99)));
    memory.setModifiedOf("in/h.pak", kMade);
    memory.makeFolder("elsewhere");
    if (writing == Writing::kInPlace) {
      // Outputs that are there, which a folder that takes no new file has
      // written in place.
      for (const char* stem : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) {
        memory.writeFile(std::string("out/") + stem + ".bmp", Bytes{'o', 'l', 'd'});
      }
      memory.refuseNewFiles("out");
    }
  }

  void addImage(const std::string& stem, std::uint32_t seed, std::int64_t time) {
    const Bytes pixels = test::patternPixels(6, 4, seed);
    const Bytes file = test::packImage(6, 4, pixels);
    memory.writeFile("in/" + stem + ".img", file);
    memory.setModifiedOf("in/" + stem + ".img", time);
    bmps[stem] = test::expectedBmp(6, 4, pixels, test::testPalette());
  }

  std::string run(unsigned workers) {
    consoleText.clear();
    Console console(&toConsoleText, true);
    RunSettings settings;
    settings.workers = workers;
    settings.update = true;
    settings.keepGoing = true;
    try {
      (void)runConversion({"in/*", "out"}, console, settings, memory);
      console.flush();
    } catch (const Exception& e) {
      console.flush();
      return consoleText + "[" + e.kindName() + ": " + e.message() + "]";
    }
    return consoleText;
  }
};

// The banner, and a line for each file.
std::string lines(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string text = bannerText() + "\r\n";
  for (const auto& [name, status] : files) {
    text += name + "  - " + status + "\r\n";
  }
  return text;
}

// The run names the output with the system's separator.
#ifdef _WIN32
const char* const kRefusedPak = "Failed: EFCreateError: Cannot create file out\\h.bmp";
#else
const char* const kRefusedPak = "Failed: EFCreateError: Cannot create file out/h.bmp";
#endif

TEST(Update, WhatChangedIsConvertedAgainAndWhatIsUpToDateIsKept) {
  struct Grain {
    const char* volume;
    std::int64_t step;
    bool roundsUp;
    // Whether an input half a second newer, one a second newer and one
    // half a second older are told apart from the one the output was made
    // from.
    bool tellsHalfASecond;
    bool tellsASecond;
    bool tellsHalfASecondOlder;
  };
  const Grain grains[] = {
      {"to the nanosecond", 1, false, true, true, true},
      {"NTFS", 100, false, true, true, true},
      {"whole seconds", kSecond, false, false, true, true},
      {"FAT, rounded down", 2 * kSecond, false, false, false, true},
      {"FAT, rounded up", 2 * kSecond, true, true, true, false},
  };
  for (const Grain& grain : grains) {
    for (const Writing writing : {Writing::kUnnamed, Writing::kNamedTemporary, Writing::kInPlace}) {
      for (const unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(grain.volume);
        SCOPED_TRACE(writing == Writing::kUnnamed          ? "unnamed files"
                     : writing == Writing::kNamedTemporary ? "named temporary files"
                                                           : "written in place");
        SCOPED_TRACE(workers);
        Tree tree(grain.step, grain.roundsUp, writing);
        const std::string first = tree.run(workers);
        EXPECT_EQ(first, lines({{"a.img", "Ok"},
                                {"b.img", "Ok"},
                                {"c.img", "Ok"},
                                {"d.img", "Ok"},
                                {"e.img", "Ok"},
                                {"f.img", "Ok"},
                                {"g.img", "Ok"},
                                {"h.img", "Ok"},
                                {"h.pak", kRefusedPak},
                                {"i.img", "Ok"}}) +
                             "1 of 10 files failed\r\n");
        // Run again, nothing changed: every output is up to date, and the
        // second input of h.bmp is still refused.
        EXPECT_EQ(tree.run(workers), lines({{"a.img", "Up to date"},
                                            {"b.img", "Up to date"},
                                            {"c.img", "Up to date"},
                                            {"d.img", "Up to date"},
                                            {"e.img", "Up to date"},
                                            {"f.img", "Up to date"},
                                            {"g.img", "Up to date"},
                                            {"h.img", "Up to date"},
                                            {"h.pak", kRefusedPak},
                                            {"i.img", "Up to date"}}) +
                                         "1 of 10 files failed\r\n");
        if (writing == Writing::kInPlace) {
          continue;  // the folder takes no new file: nothing more is made there
        }
        MemoryFileSystem& memory = tree.memory;
        // a: the output touched; b: the output cut short, its time kept;
        // c: removed; d: a link to a file of its size and time.
        memory.setModifiedOf("out/a.bmp", kMade + 3 * kSecond);
        const Bytes b = memory.contents("out/b.bmp");
        memory.writeFile("out/b.bmp", Bytes(b.begin(), b.end() - 1));
        memory.setModifiedOf("out/b.bmp", kMade);
        memory.removeEntry("out/c.bmp");
        memory.writeFile("elsewhere/d.bmp", memory.contents("out/d.bmp"));
        memory.setModifiedOf("elsewhere/d.bmp", kMade);
        memory.removeEntry("out/d.bmp");
        memory.makeLink("out/d.bmp", "elsewhere/d.bmp");
        // e: another image of the same size in place of the input, half a
        // second newer; g: another one a second newer; i: half a second
        // older.
        tree.addImage("e", 1234, kMade + kSecond / 2);
        tree.addImage("g", 4321, kMade + kSecond);
        tree.addImage("i", 5678, kMade - kSecond / 2);
        const auto toldApart = [](bool tells) { return tells ? "Ok" : "Up to date"; };
        EXPECT_EQ(tree.run(workers), lines({{"a.img", "Ok"},
                                            {"b.img", "Ok"},
                                            {"c.img", "Ok"},
                                            {"d.img", "Ok"},
                                            {"e.img", toldApart(grain.tellsHalfASecond)},
                                            {"f.img", "Up to date"},
                                            {"g.img", toldApart(grain.tellsASecond)},
                                            {"h.img", "Up to date"},
                                            {"h.pak", kRefusedPak},
                                            {"i.img", toldApart(grain.tellsHalfASecondOlder)}}) +
                                         "1 of 10 files failed\r\n");
        for (const char* stem : {"a", "b", "c", "d", "f", "h"}) {
          EXPECT_EQ(memory.contents(std::string("out/") + stem + ".bmp"), tree.bmps[stem]) << stem;
        }
        EXPECT_EQ(memory.contents("out/e.bmp") == tree.bmps["e"], grain.tellsHalfASecond);
        EXPECT_EQ(memory.contents("out/g.bmp") == tree.bmps["g"], grain.tellsASecond);
        EXPECT_EQ(memory.contents("out/i.bmp") == tree.bmps["i"], grain.tellsHalfASecondOlder);
        EXPECT_TRUE(memory.exists("elsewhere/d.bmp"));
        EXPECT_EQ(memory.names("out"),
                  (std::vector<std::string>{"a.bmp", "b.bmp", "c.bmp", "d.bmp", "e.bmp", "f.bmp",
                                            "g.bmp", "h.bmp", "i.bmp"}));
      }
    }
  }
}

// An output found up to date ahead of its turn is looked at again at its
// turn: one touched meanwhile (here when the first file's name shows) is
// converted, with four workers as with one.
TEST(Update, AnOutputTouchedBeforeItsTurnIsConverted) {
  for (const unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    Tree tree(1, false, Writing::kUnnamed);
    (void)tree.run(workers);
    MemoryFileSystem& memory = tree.memory;
    bool touched = false;
    consoleWritten = [&] {
      if (!touched && consoleText.find("a.img") != std::string::npos) {
        touched = true;
        memory.setModifiedOf("out/g.bmp", kMade + 1);
        memory.writeFile("in/f.img", memory.contents("in/f.img"));  // rewritten: a new time
      }
    };
    const std::string text = tree.run(workers);
    consoleWritten = nullptr;
    EXPECT_EQ(text, lines({{"a.img", "Up to date"},
                           {"b.img", "Up to date"},
                           {"c.img", "Up to date"},
                           {"d.img", "Up to date"},
                           {"e.img", "Up to date"},
                           {"f.img", "Ok"},
                           {"g.img", "Ok"},
                           {"h.img", "Up to date"},
                           {"h.pak", kRefusedPak},
                           {"i.img", "Up to date"}}) +
                        "1 of 10 files failed\r\n");
  }
}

}  // namespace
}  // namespace talvor
