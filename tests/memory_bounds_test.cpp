// The memory of whole runs, measured as the child's peak resident memory
// (getrusage): what a run keeps for each file it lists and saves, and what
// outputs written in place hold until their turn, with one worker and with
// all (Linux).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "support/end_to_end.h"
#include "support/fixtures.h"
#include "support/sanitizer.h"

namespace talvor::test {
namespace {

namespace fs = std::filesystem;

std::string banner() {
  return bannerText() + "\r\n";
}

// Files for the run over many files: TALVOR_MANY_FILES, or 100000 (some
// seconds); scripts/run-reliability runs it with a million.
std::size_t manyFiles() {
  if (const char* count = std::getenv("TALVOR_MANY_FILES")) {
    return static_cast<std::size_t>(std::strtoull(count, nullptr, 10));
  }
  return 100000;
}

// "a0000012.img" and the like: short names, as the bound is for.
std::string inputName(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "a%07zu.img", i);
  return name;
}

void writeQuickly(const std::string& path, const Bytes& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << path;
  ASSERT_EQ(::close(fd), 0);
}

class MemoryBoundsTest : public EndToEndTest {};

// What the allocator and the growth of the lists add whatever their length.
constexpr long kAllowanceKiB = 1024;

// What the run keeps for each file: the search's list of names and
// identities, the inputs it may not replace and the record of each output
// saved (its identity, folder and name). A million files of short names
// stay within 64 MiB where none converts, and within 96 MiB where every one
// does; the bound is checked in proportion for fewer files, above the peak
// of a run of one file and an allowance of 1 MiB, with an output folder
// path of some 3000 bytes.
TEST_F(MemoryBoundsTest, WhatARunKeepsForEachFileStaysWithinItsBound) {
  const std::size_t files = manyFiles();
  const Bytes pixels = {5};
  const Bytes image = packImage(1, 1, pixels);
  const Bytes bmp = expectedBmp(1, 1, pixels, testPalette());
  struct Case {
    std::string what;
    Bytes input;
    long mibPerMillion;  // the bound for a million files, above one file's peak
  };
  const std::vector<Case> cases = {
      {"zero-length files, none converted", {}, 64},
      {"1 x 1 images, every one converted", image, 96},
  };
  // A long output folder path, which the record must not keep for each file.
  std::string out = "out";
  for (int i = 0; i < 12; ++i) {
    out += "/";
    out += std::string(240, static_cast<char>('a' + i));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool converts = !c.input.empty();
    long onePeakKiB = 0;
    for (const std::size_t count : {std::size_t{1}, files}) {
      reset();
      fs::create_directories(dir_ / out);
      std::string lines = banner();
      for (std::size_t i = 0; i < count; ++i) {
        const std::string name = inputName(i);
        std::string path = "in/";
        path += name;
        writeQuickly(dir_ / path, c.input);
        lines += name;
        lines += converts ? "  - Ok\r\n" : "  - Wrong format\r\n";
      }
      const RunResult r = run({"in/*.img", out});
      ASSERT_EQ(r.exitStatus, 0) << r.err;
      ASSERT_EQ(r.out, lines);
      ASSERT_EQ(r.err, "");
      // Every output, exactly, where they are made.
      std::size_t outputs = 0;
      for (const auto& entry : fs::directory_iterator(dir_ / out)) {
        if (entry.is_regular_file()) {
          ++outputs;
        }
      }
      EXPECT_EQ(outputs, converts ? count : 0);
      if (converts) {
        for (const std::size_t i : {std::size_t{0}, count / 2, count - 1}) {
          std::string name = inputName(i);
          name.replace(name.size() - 4, 4, ".bmp");
          std::string path = out;
          path += "/";
          path += name;
          EXPECT_EQ(readFile(dir_ / path), bmp) << name;
        }
      }
      if (count == 1) {
        onePeakKiB = r.maxRssKiB;
        continue;
      }
      const long boundKiB =
          onePeakKiB + kAllowanceKiB +
          static_cast<long>(count * static_cast<std::size_t>(c.mibPerMillion) * 1024 / 1000000);
      std::printf(
          "%s: peak resident memory %ld KiB for %zu files, %ld KiB for one; bound %ld KiB\n",
          c.what.c_str(), r.maxRssKiB, count, onePeakKiB, boundKiB);
      if (!kSanitized) {
        EXPECT_LE(r.maxRssKiB, boundKiB);
      }
    }
  }
  reset();
}

}  // namespace
}  // namespace talvor::test
