// The memory of whole runs, measured as the child's peak resident memory
// (getrusage): what a run keeps for each file it lists and saves, and what
// outputs written in place hold until their turn, with one worker and with
// all (Linux).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "support/end_to_end.h"
#include "support/fixtures.h"
#include "support/random.h"
#include "support/sanitizer.h"
#include "support/transcript.h"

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

// A tree of 100,000 converted files in 10,000 folders, three levels deep,
// as one folder's would, and within 16 MiB: the walk holds the listings
// of the folders on the way down alone, and each output folder a handle and
// a few bytes.
TEST_F(MemoryBoundsTest, ATreeOfFilesStaysWithinItsBound) {
  constexpr std::size_t kFolders = 10000;
  constexpr std::size_t kPerFolder = 10;
  constexpr long kBoundKiB = 16 * 1024;
  const Bytes pixels = {5};
  const Bytes image = packImage(1, 1, pixels);
  const Bytes bmp = expectedBmp(1, 1, pixels, testPalette());
  reset();
  std::string lines = banner();
  std::vector<std::string> samples;
  for (std::size_t folder = 0; folder < kFolders; ++folder) {
    char relative[32];
    std::snprintf(relative, sizeof relative, "%02zu/%02zu/%zu/", folder / 1000, folder / 100 % 10,
                  folder);
    std::string path = "in/";
    path += relative;
    fs::create_directories(dir_ / path);
    for (std::size_t i = 0; i < kPerFolder; ++i) {
      const std::string name = inputName(i);
      writeQuickly(dir_ / (path + name), image);
      lines += relative;
      lines += name;
      lines += "  - Ok\r\n";
    }
    if (folder % 3333 == 0) {
      std::string output = "out/";
      output += relative;
      output += "a0000009.bmp";
      samples.push_back(output);
    }
  }
  // The order of the walk is checked elsewhere; here every line, once.
  const RunResult r = run({"in/**/*.img", "out"});
  ASSERT_EQ(r.exitStatus, 0) << r.err
                             << r.out.substr(r.out.size() -
                                             std::min<std::size_t>(r.out.size(), 2000));
  ASSERT_EQ(r.err, "");
  const auto sortedLines = [](const std::string& text) {
    std::vector<std::string> all;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find("\r\n", at);
      all.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 2;
    }
    std::sort(all.begin(), all.end());
    return all;
  };
  EXPECT_EQ(sortedLines(r.out), sortedLines(lines));
  for (const std::string& output : samples) {
    EXPECT_EQ(readFile(dir_ / output), bmp) << output;
  }
  std::printf("a tree of %zu files in %zu folders: peak resident memory %ld KiB, bound %ld KiB\n",
              kFolders * kPerFolder, kFolders, r.maxRssKiB, kBoundKiB);
  if (!kSanitized) {
    EXPECT_LE(r.maxRssKiB, kBoundKiB);
  }
  reset();
}

constexpr uid_t kNobody = 65534;

void becomeNobody() {
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
    _exit(125);
  }
}

// A zlib stream of stored blocks that is exactly `size` bytes long, of the
// given content up to as much as fits, and the content it holds.
std::pair<Bytes, Bytes> storedStream(std::size_t size, std::uint64_t seed) {
  constexpr std::size_t kMostPerBlock = 65535;
  // Two bytes of header, four of check value, five before each block.
  const std::size_t blocks = (size - 6 + kMostPerBlock + 4) / (kMostPerBlock + 5);
  const std::size_t length = size - 6 - 5 * blocks;
  const Bytes content = randomBytes(length, seed);
  Bytes stream = {0x78, 0x01};
  std::size_t at = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t n = std::min(kMostPerBlock, length - at);
    stream.push_back(b + 1 == blocks ? 1 : 0);
    stream.push_back(static_cast<std::uint8_t>(n));
    stream.push_back(static_cast<std::uint8_t>(n >> 8));
    stream.push_back(static_cast<std::uint8_t>(~n));
    stream.push_back(static_cast<std::uint8_t>(~n >> 8));
    stream.insert(stream.end(), content.begin() + static_cast<std::ptrdiff_t>(at),
                  content.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const std::uint8_t byte : content) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  const std::uint32_t check = b << 16 | a;
  for (int shift = 24; shift >= 0; shift -= 8) {
    stream.push_back(static_cast<std::uint8_t>(check >> shift));
  }
  return {stream, content};
}

// Outputs written in place hold their whole data until their turn, and that
// data counts in the memory of the workers: three images of 8191 x 8193 in
// files of 32 MiB (each conversion holds the file, the pixels and the BMP,
// 160 MiB) peak no higher with all workers than with one, far below the
// 256 MiB of a run, print the same lines and leave the same files.
TEST_F(MemoryBoundsTest, OutputsWrittenInPlaceCountInTheMemoryOfTheWorkers) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "cannot run the executable as an unprivileged user (uid 65534)";
  }
  constexpr std::uint16_t kWidth = 8191;
  constexpr std::uint16_t kHeight = 8193;
  constexpr std::size_t kFileSize = std::size_t{32} << 20;
  // The child's peak counts the test's own memory when it is forked, so
  // that the images are made again for each run and for each check, one at
  // a time, rather than kept.
  constexpr int kImages = 3;
  const auto packedImage = [&](int i) {
    const auto [stream, content] = storedStream(kFileSize - 816, static_cast<std::uint64_t>(i) + 1);
    return packImage(kWidth, kHeight, {}, PackOptions().withBlock(stream));
  };
  const auto expectedOutput = [&](int i) {
    const auto [stream, content] = storedStream(kFileSize - 816, static_cast<std::uint64_t>(i) + 1);
    return expectedBmp(kWidth, kHeight, content, testPalette());
  };
  std::string lines = banner();
  for (int i = 0; i < kImages; ++i) {
    lines += "a";
    lines += std::to_string(i);
    lines += ".img  - Ok\r\n";
  }
  for (const bool oneWorker : {true, false}) {
    SCOPED_TRACE(oneWorker ? "one worker" : "all workers");
    reset();
    std::vector<std::string> names;
    for (int i = 0; i < kImages; ++i) {
      std::string input = "in/a";
      input += std::to_string(i);
      const Bytes packed = packedImage(i);
      ASSERT_EQ(packed.size(), kFileSize);
      writeQuickly(dir_ / (input + ".img"), packed);
      // An old output that only the unprivileged user may write, in a
      // folder where that user may make no file: written in place.
      std::string output = "out/a";
      output += std::to_string(i);
      output += ".bmp";
      writeFile(dir_ / output, std::string("old"));
      ASSERT_EQ(chown((dir_ / output).c_str(), kNobody, kNobody), 0);
      names.push_back(output.substr(4));
    }
    ASSERT_EQ(chmod((dir_ / "out").c_str(), 0755), 0);
    struct stat before;
    ASSERT_EQ(stat((dir_ / "out/a0.bmp").c_str(), &before), 0);
    RunOptions options;
    options.oneProcessor = oneWorker;
    options.inChild = [] { becomeNobody(); };
    const RunResult r = run({"in/*.img", "out"}, options);
    ASSERT_NE(r.exitStatus, 125) << "cannot run the executable as an unprivileged user";
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sortedNamesIn(dir_ / "out"), names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string output = "out/";
      output += names[i];
      EXPECT_TRUE(readFile(dir_ / output) == expectedOutput(static_cast<int>(i))) << names[i];
    }
    struct stat after;
    ASSERT_EQ(stat((dir_ / "out/a0.bmp").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the old file, written anew
    std::printf("%s: peak resident memory %ld KiB\n", oneWorker ? "one worker" : "all workers",
                r.maxRssKiB);
    if (!kSanitized) {
      EXPECT_LT(r.maxRssKiB, 192 * 1024);
    }
  }
}

}  // namespace
}  // namespace talvor::test
