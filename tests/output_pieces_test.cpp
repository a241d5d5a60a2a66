// The lean output path: sinks taking pieces (a gather write on files, a copy
// through a bounded buffer elsewhere), the BMP written as pieces of the pixel
// buffer, and the working buffers sized once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/byte_sink.h"
#include "common/errors.h"
#include "common/memory_stream.h"
#include "convert/convert.h"
#include "convert/work_buffer.h"
#include "platform/platform.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"
#include "support/test_types.h"

namespace talvor {
namespace {

using test::Bytes;

using test::RecordingSink;

// Pieces of `sizes` cut one after the other from a pattern; `all` receives
// what they add up to.
std::vector<ConstBytes> piecesOf(const Bytes& pattern, const std::vector<std::size_t>& sizes,
                                 Bytes& all) {
  std::vector<ConstBytes> pieces;
  std::size_t at = 0;
  for (const std::size_t size : sizes) {
    pieces.emplace_back(pattern.data() + at, size);
    all.insert(all.end(), pattern.begin() + static_cast<std::ptrdiff_t>(at),
               pattern.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return pieces;
}

Bytes patternOf(std::size_t size) {
  Bytes p(size);
  for (std::size_t i = 0; i < size; ++i) {
    p[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  return p;
}

// Sizes of 3000 pieces: empty ones, small ones and, when `big`, mostly
// pieces of 4 KiB and one of 3 MiB (which a file takes in gather writes;
// small ones it copies into one buffer).
std::vector<std::size_t> manySizes(bool big) {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 3000; ++i) {
    sizes.push_back(i % 5 == 0 ? 0 : big && i % 5 != 1 ? 4096 : i % 97);
  }
  if (big) {
    sizes[1500] = 3 << 20;
  }
  return sizes;
}

struct PiecesCase {
  const char* what;
  std::vector<std::size_t> sizes;
  std::size_t writes;  // by ByteSink's copying
};

const PiecesCase kPiecesCases[] = {
    {"none", {}, 0},
    {"only empty pieces", {0, 0, 0}, 0},
    {"one small", {10}, 1},
    {"small ones go out together", {1, 0, 2, 3, 1078}, 1},
    {"exactly the buffer", {512 * 1024}, 1},
    {"one byte over the buffer", {512 * 1024, 1}, 2},
    {"one big piece", {1300 * 1024}, 3},
};

TEST(WritePieces, ByteSinkCopiesThroughABoundedBuffer) {
  const Bytes pattern = patternOf(4 << 20);
  for (const PiecesCase& c : kPiecesCases) {
    Bytes all;
    const std::vector<ConstBytes> pieces = piecesOf(pattern, c.sizes, all);
    RecordingSink sink;
    sink.writePieces(pieces);
    EXPECT_EQ(sink.bytes, all) << c.what;
    EXPECT_EQ(sink.writes.size(), c.writes) << c.what;
    for (const std::size_t n : sink.writes) {
      EXPECT_LE(n, 512u * 1024u) << c.what;
      EXPECT_GT(n, 0u) << c.what;
    }
  }
}

TEST(WritePieces, MemoryStreamAppendsThemAtItsPosition) {
  const Bytes pattern = patternOf(16 << 20);
  Bytes all;
  const std::vector<ConstBytes> pieces = piecesOf(pattern, manySizes(true), all);
  MemoryStream stream;
  stream.write("ab", 2);
  stream.writePieces(pieces);
  Bytes expected = {'a', 'b'};
  expected.insert(expected.end(), all.begin(), all.end());
  EXPECT_EQ(Bytes(stream.bytes().begin(), stream.bytes().end()), expected);
}

TEST(WritePieces, OutputFileTakesSmallAndBigPieces) {
  test::TempDir dir;
  const Bytes pattern = patternOf(16 << 20);
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big pieces" : "small pieces");
    Bytes all;
    const std::vector<ConstBytes> pieces = piecesOf(pattern, manySizes(big), all);
    {
      platform::OutputFile file(dir / "out.bin");
      file.write("head", 4);
      file.writePieces(pieces);
      file.writePieces({});
      file.writePieces(std::vector<ConstBytes>(2000, ConstBytes{}));
      file.write("tail", 4);
      file.commit();
    }
    Bytes expected = {'h', 'e', 'a', 'd'};
    expected.insert(expected.end(), all.begin(), all.end());
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(test::readFile(dir / "out.bin"), expected);
  }
}

struct FileImageCase {
  const char* what;
  std::uint16_t width;
  std::uint16_t height;
  std::size_t dataSize;  // inflated bytes in the block
};

// Rows copied (small rows) and gathered (wide rows, in several gather
// writes): two pieces a row when the width needs padding, zero rows where
// the data ends, the longest row there is.
const FileImageCase kFileImageCases[] = {
    {"tall and padded", 3, 3000, 9000},
    {"tall, data ends mid-row", 3, 3000, 4000},
    {"tall, no padding, short data", 8, 2500, 8 * 700 + 3},
    {"wide and tall, short data", 4096, 1100, 4096 * 900 + 5},
    {"wide, tall and padded", 4093, 1100, 4093 * 1100},
    {"longest rows, no data", 65535, 2, 0},
    {"longest rows, one and a half rows of data", 65535, 3, 65535 + 30000},
};

TEST(WritePieces, BmpThroughAnOutputFileIsExact) {
  test::TempDir dir;
  for (const FileImageCase& c : kFileImageCases) {
    SCOPED_TRACE(c.what);
    Bytes data = test::patternPixels(c.width, c.height);
    data.resize(c.dataSize);
    const Bytes file = test::packImage(c.width, c.height, data);
    {
      platform::OutputFile out(dir / "image.bmp");
      ASSERT_TRUE(convertPackedImage(file, out));
      out.commit();
    }
    EXPECT_EQ(test::readFile(dir / "image.bmp"),
              test::expectedBmp(c.width, c.height, data, test::testPalette()));
  }
}

TEST(WorkBuffer, EverySizeIsUsableToItsEnd) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4096}, WorkBuffer::kLargeThreshold - 1,
        WorkBuffer::kLargeThreshold, (std::size_t{9} << 20) + 3}) {
    WorkBuffer buffer(size);
    ASSERT_NE(buffer.data(), nullptr) << size;
    EXPECT_EQ(buffer.size(), size);
    EXPECT_EQ(buffer.bytes().size(), size);
    if (size > 0) {
      std::memset(buffer.data(), 0x5A, size);
      EXPECT_EQ(buffer.data()[0], 0x5A);
      EXPECT_EQ(buffer.data()[size - 1], 0x5A);
    }
  }
}

TEST(WorkBuffer, MovesLeaveTheSourceEmpty) {
  for (const std::size_t size : {std::size_t{100}, WorkBuffer::kLargeThreshold + 1}) {
    WorkBuffer a(size);
    a.data()[size - 1] = 7;
    WorkBuffer b(std::move(a));
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    ASSERT_EQ(b.size(), size);
    EXPECT_EQ(b.data()[size - 1], 7);
    WorkBuffer c(10);
    c = std::move(b);
    EXPECT_EQ(b.data(), nullptr);
    ASSERT_EQ(c.size(), size);
    EXPECT_EQ(c.data()[size - 1], 7);
    c = WorkBuffer();
    EXPECT_EQ(c.data(), nullptr);
  }
}

#ifndef _WIN32
TEST(LargeBuffer, ReleasedBuffersServeTheNextRequests) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const platform::LargeBuffer a = platform::allocateLargeBuffer(8 * kMiB);
  const platform::LargeBuffer b = platform::allocateLargeBuffer(8 * kMiB - 5);
  ASSERT_NE(a.data, nullptr);
  ASSERT_NE(b.data, nullptr);
  EXPECT_GE(a.length, 8 * kMiB);
  EXPECT_GE(b.length, 8 * kMiB - 5);
  std::memset(a.data, 1, a.length);
  std::memset(b.data, 2, b.length);
  platform::releaseLargeBuffer(a);
  platform::releaseLargeBuffer(b);
  // Two more of about that size get the same memory back.
  const platform::LargeBuffer c = platform::allocateLargeBuffer(7 * kMiB);
  const platform::LargeBuffer d = platform::allocateLargeBuffer(8 * kMiB);
  std::vector<void*> before = {a.data, b.data};
  std::vector<void*> after = {c.data, d.data};
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  platform::releaseLargeBuffer(c);
  platform::releaseLargeBuffer(d);
  // A request none of them holds gets fresh memory, usable to its end.
  const platform::LargeBuffer e = platform::allocateLargeBuffer(40 * kMiB + 1);
  ASSERT_NE(e.data, nullptr);
  EXPECT_GE(e.length, 40 * kMiB + 1);
  std::memset(e.data, 3, e.length);
  platform::releaseLargeBuffer(e);
  platform::releaseLargeBuffer({});
}
#endif

TEST(WorkBuffer, MemoryThatCannotBeHadIsAStreamError) {
  try {
    WorkBuffer impossible(SIZE_MAX - 100);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.kindName(), "EStreamError");
    EXPECT_EQ(e.message(), "Out of memory while expanding memory stream");
  }
}

}  // namespace
}  // namespace talvor
