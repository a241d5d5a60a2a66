// Sweeps over one small valid image: every shorter block (with packedSize to
// match), every shorter file, and every single-byte change of the block. The
// sweeps run in memory through convertPackedImage, the conversion that
// convertFile performs between loading and saving; a few cases of each kind
// then run through the real executable, where the file system matters.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "convert/convert.h"
#include "driver/driver.h"
#include "support/fixtures.h"
#include "support/in_memory.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace talvor::test {
namespace {

namespace fs = std::filesystem;

// Small, so that the byte-change sweep (255 changes per block byte) stays
// fast, and not a multiple of 4 wide, so that rows are padded.
constexpr std::uint16_t kWidth = 7;
constexpr std::uint16_t kHeight = 5;

struct Sample {
  Bytes pixels;
  Bytes block;
  Bytes file;
  Bytes bmp;
};

const Sample& sample() {
  static const Sample s = [] {
    Sample made;
    made.pixels = patternPixels(kWidth, kHeight, 3);
    made.block = zlibCompress(made.pixels, 9);
    made.file = packImage(kWidth, kHeight, made.pixels);
    made.bmp = expectedBmp(kWidth, kHeight, made.pixels, testPalette());
    return made;
  }();
  return s;
}

Bytes withBlock(const Bytes& block) {
  return packImage(kWidth, kHeight, sample().pixels, PackOptions().withBlock(block));
}

// What one in-memory conversion did.
struct Outcome {
  bool accepted = false;
  std::string kind;     // the error's kind, empty when none was raised
  std::string message;  // the error's message
  Bytes written;        // what reached the sink
};

Outcome convertInMemory(std::span<const std::uint8_t> file) {
  Outcome outcome;
  test::MemorySink sink;
  try {
    outcome.accepted = test::convertInMemory(file, sink);
  } catch (const Exception& e) {
    outcome.accepted = true;
    outcome.kind = e.kindName();
    outcome.message = e.message();
  }
  outcome.written = sink.bytes;
  return outcome;
}

// What zlib alone makes of a block: its content, or nothing when the stream
// is damaged or incomplete.
std::optional<Bytes> zlibContent(const Bytes& block) {
  Bytes out(1 << 16);
  uLongf outLength = static_cast<uLongf>(out.size());
  uLong inLength = static_cast<uLong>(block.size());
  if (uncompress2(out.data(), &outLength, block.data(), &inLength) != Z_OK) {
    return std::nullopt;
  }
  out.resize(outLength);
  return out;
}

TEST(SweepTest, SampleConvertsAsIs) {
  const Outcome outcome = convertInMemory(sample().file);
  EXPECT_TRUE(outcome.accepted);
  EXPECT_EQ(outcome.kind, "");
  EXPECT_EQ(outcome.written, sample().bmp);
}

TEST(SweepTest, EveryShorterBlockFailsToInflate) {
  const Bytes& block = sample().block;
  for (std::size_t length = 0; length < block.size(); ++length) {
    const Outcome outcome = convertInMemory(
        withBlock(Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length))));
    EXPECT_TRUE(outcome.accepted) << length;
    EXPECT_EQ(outcome.kind, "EZCompressionError") << length;
    EXPECT_EQ(outcome.message, length == 0 ? "stream error" : "buffer error") << length;
    EXPECT_TRUE(outcome.written.empty()) << length;
  }
}

TEST(SweepTest, EveryShorterFileIsRejected) {
  const Bytes& file = sample().file;
  for (std::size_t length = 0; length < file.size(); ++length) {
    const Outcome outcome = convertInMemory(std::span(file).first(length));
    EXPECT_FALSE(outcome.accepted) << length;
    EXPECT_EQ(outcome.kind, "") << length;
    EXPECT_TRUE(outcome.written.empty()) << length;
  }
}

TEST(SweepTest, EverySingleByteChangeOfTheBlockConvertsOrFails) {
  const Bytes& block = sample().block;
  int converted = 0;
  int failed = 0;
  for (std::size_t at = 0; at < block.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      if (value == block[at]) {
        continue;
      }
      Bytes changed = block;
      changed[at] = static_cast<std::uint8_t>(value);
      const Outcome outcome = convertInMemory(withBlock(changed));
      const std::optional<Bytes> content = zlibContent(changed);
      ASSERT_TRUE(outcome.accepted);
      if (content) {
        // The change left a stream that still checks out (a bit that no
        // code reads, say): the BMP is what its content gives.
        EXPECT_EQ(outcome.kind, "") << at << " " << value;
        EXPECT_EQ(outcome.written, expectedBmp(kWidth, kHeight, *content, testPalette()))
            << at << " " << value;
        ++converted;
      } else {
        EXPECT_EQ(outcome.kind, "EZCompressionError") << at << " " << value;
        EXPECT_TRUE(outcome.message == "data error" || outcome.message == "buffer error" ||
                    outcome.message == "stream error")
            << at << " " << value << ": " << outcome.message;
        EXPECT_TRUE(outcome.written.empty()) << at << " " << value;
        ++failed;
      }
    }
  }
  EXPECT_EQ(converted + failed, static_cast<int>(block.size()) * 255);
  EXPECT_GT(failed, 0);
}

// The same kinds of damage through the executable: a failing file leaves no
// BMP and no temporary file, and an earlier output of the same name stays as
// it was.
struct EndToEndCase {
  std::string what;
  Bytes file;
  // The console text after the file's name.
  std::string status;
};

std::vector<EndToEndCase> endToEndCases() {
  const Sample& s = sample();
  const auto cutBlock = [&](std::size_t length) {
    return withBlock(Bytes(s.block.begin(), s.block.begin() + static_cast<std::ptrdiff_t>(length)));
  };
  const auto cutFile = [&](std::size_t length) {
    return Bytes(s.file.begin(), s.file.begin() + static_cast<std::ptrdiff_t>(length));
  };
  const auto changeBlock = [&](std::size_t at, std::uint8_t value) {
    Bytes changed = s.block;
    changed[at] = value;
    return withBlock(changed);
  };
  const std::string wrong = "  - Wrong format\r\n";
  const std::size_t n = s.block.size();
  return {
      {"empty block", cutBlock(0), report("EZCompressionError", "stream error.")},
      {"one-byte block", cutBlock(1), report("EZCompressionError", "buffer error.")},
      {"half a block", cutBlock(n / 2), report("EZCompressionError", "buffer error.")},
      {"block less its last byte", cutBlock(n - 1), report("EZCompressionError", "buffer error.")},
      {"empty file", cutFile(0), wrong},
      {"header only", cutFile(48), wrong},
      {"file less its last byte", cutFile(s.file.size() - 1), wrong},
      {"bad header check", changeBlock(1, static_cast<std::uint8_t>(s.block[1] ^ 0x01)),
       report("EZCompressionError", "data error.")},
      {"bad checksum", changeBlock(n - 1, static_cast<std::uint8_t>(s.block[n - 1] ^ 0x80)),
       report("EZCompressionError", "data error.")},
  };
}

TEST(SweepEndToEnd, DamagedFilesLeaveOutputsAsTheyWere) {
  const std::string previous = "the BMP of an earlier run";
  for (const EndToEndCase& c : endToEndCases()) {
    // The pattern has no folder part, so that the input path is the same
    // on every platform.
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "a.img", c.file);
    writeFile(dir / "out/a.bmp", previous);
    RunOptions options;
    options.workingDirectory = dir.path();
    RunResult r = runProgram(TALVOR_EXE, {"a.img", "out"}, options);
    r.out = maskAddress(r.out);
    const bool error = c.status != "  - Wrong format\r\n";
    EXPECT_EQ(r.exitStatus, error ? 1 : 0) << c.what;
    EXPECT_EQ(r.out, bannerText() + "\r\na.img" + c.status) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "out")) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"a.bmp"}) << c.what;
    const Bytes kept = readFile(dir / "out/a.bmp");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), previous) << c.what;
  }
}

TEST(SweepEndToEnd, AChangeThatStillChecksOutConverts) {
  // The first single-byte change that zlib still accepts, if the sample has
  // one: the executable must write the BMP of its content.
  const Sample& s = sample();
  for (std::size_t at = 0; at < s.block.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      Bytes changed = s.block;
      changed[at] = static_cast<std::uint8_t>(value);
      const std::optional<Bytes> content = zlibContent(changed);
      if (value == s.block[at] || !content) {
        continue;
      }
      TempDir dir;
      writeFile(dir / "a.img", withBlock(changed));
      RunOptions options;
      options.workingDirectory = dir.path();
      const RunResult r = runProgram(TALVOR_EXE, {"a.img", "."}, options);
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(r.out, bannerText() + "\r\na.img  - Ok\r\n");
      EXPECT_EQ(readFile(dir / "a.bmp"), expectedBmp(kWidth, kHeight, *content, testPalette()));
      return;
    }
  }
  GTEST_SKIP() << "no single-byte change of the sample's block still checks out";
}

}  // namespace
}  // namespace talvor::test
