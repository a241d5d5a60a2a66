// The lean output path: sinks taking pieces (a gather write on files, a copy
// through a bounded buffer elsewhere), the BMP written as pieces of the pixel
// buffer, and the working buffers sized once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/byte_sink.h"
#include "convert/convert.h"
#include "convert/work_buffer.h"
#include "platform/platform.h"
#include "support/expect_error.h"
#include "support/fixtures.h"
#include "support/forwarding_file_system.h"
#include "support/in_memory.h"
#include "support/random.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"
#include "support/test_types.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace talvor {
namespace {

using test::Bytes;

using test::RecordingSink;

// Pieces of `sizes` cut one after the other from `pattern`; `all` receives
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
};

const PiecesCase kPiecesCases[] = {
    {"none", {}},
    {"only empty pieces", {0, 0, 0}},
    {"one small", {10}},
    {"small ones", {1, 0, 2, 3, 1078}},
    {"exactly the buffer", {512 * 1024}},
    {"one byte over the buffer", {512 * 1024, 1}},
    {"one big piece", {1300 * 1024}},
};

TEST(WritePieces, ByteSinkCopiesThroughABoundedBuffer) {
  const Bytes pattern = test::randomBytes(4 << 20, 1);
  for (const PiecesCase& c : kPiecesCases) {
    Bytes all;
    const std::vector<ConstBytes> pieces = piecesOf(pattern, c.sizes, all);
    RecordingSink sink;
    sink.writePieces(pieces);
    EXPECT_EQ(sink.bytes, all) << c.what;
    for (const std::size_t n : sink.writes) {
      EXPECT_LE(n, 512u * 1024u) << c.what;
      EXPECT_GT(n, 0u) << c.what;
    }
  }
}

TEST(WritePieces, OutputFileTakesSmallAndBigPieces) {
  test::TempDir dir;
  const Bytes pattern = test::randomBytes(16 << 20, 2);
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big pieces" : "small pieces");
    Bytes all;
    const std::vector<ConstBytes> pieces = piecesOf(pattern, manySizes(big), all);
    {
      test::SaveFolder save(platform::systemFileSystem(),
                            withTrailingSeparator(dir.path(), platform::pathStyle()));
      files::OutputFile file = save.file("out.bin");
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
      test::SaveFolder save(platform::systemFileSystem(),
                            withTrailingSeparator(dir.path(), platform::pathStyle()));
      files::OutputFile out = save.file("image.bmp");
      ASSERT_TRUE(test::convertInMemory(file, out));
      out.commit();
    }
    EXPECT_EQ(test::readFile(dir / "image.bmp"),
              test::expectedBmp(c.width, c.height, data, test::testPalette()));
  }
}

TEST(WorkBuffer, EverySizeIsUsableToItsEnd) {
  BufferPool pool;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4096}, WorkBuffer::kLargeThreshold - 1,
        WorkBuffer::kLargeThreshold, (std::size_t{9} << 20) + 3}) {
    WorkBuffer buffer(size, pool);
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
  BufferPool pool;
  for (const std::size_t size : {std::size_t{100}, WorkBuffer::kLargeThreshold + 1}) {
    WorkBuffer a(size, pool);
    a.data()[size - 1] = 7;
    WorkBuffer b(std::move(a));
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    ASSERT_EQ(b.size(), size);
    EXPECT_EQ(b.data()[size - 1], 7);
    WorkBuffer c(10, pool);
    c = std::move(b);
    EXPECT_EQ(b.data(), nullptr);
    ASSERT_EQ(c.size(), size);
    EXPECT_EQ(c.data()[size - 1], 7);
    c = WorkBuffer();
    EXPECT_EQ(c.data(), nullptr);
  }
}

// A kept buffer still holds what its last user wrote; fresh memory from the
// system is zero-filled on every platform this runs on. So the bytes a
// buffer starts with tell where it came from.
constexpr std::size_t kMiB = std::size_t{1} << 20;

void fill(const WorkBuffer& buffer, std::uint8_t value) {
  std::memset(buffer.data(), value, buffer.size());
}

TEST(BufferPool, AReleasedBufferServesTheNextFile) {
  BufferPool pool;
  {
    WorkBuffer first(8 * kMiB, pool);
    EXPECT_EQ(first.data()[0], 0);
    fill(first, 0xA5);
  }
  const WorkBuffer second(8 * kMiB - 5, pool);
  EXPECT_EQ(second.data()[0], 0xA5);
  EXPECT_EQ(second.data()[second.size() - 1], 0xA5);
}

TEST(BufferPool, TheSmallestKeptBufferThatFitsIsTaken) {
  BufferPool pool;
  {
    WorkBuffer small(8 * kMiB, pool);
    WorkBuffer big(16 * kMiB, pool);
    fill(small, 1);
    fill(big, 2);
  }
  const WorkBuffer six(6 * kMiB, pool);
  EXPECT_EQ(six.data()[0], 1) << "the 8 MiB buffer";
  const WorkBuffer twelve(12 * kMiB, pool);
  EXPECT_EQ(twelve.data()[0], 2) << "the 16 MiB buffer";
}

TEST(BufferPool, ARequestNoKeptBufferHoldsGetsFreshMemoryAndLeavesTheKeptOnes) {
  BufferPool pool;
  {
    WorkBuffer a(8 * kMiB, pool);
    WorkBuffer b(8 * kMiB, pool);
    fill(a, 3);
    fill(b, 4);
  }
  {
    const WorkBuffer huge(40 * kMiB + 1, pool);
    EXPECT_EQ(huge.data()[0], 0);
    EXPECT_EQ(huge.data()[huge.size() - 1], 0);
    fill(huge, 5);
  }
  // The buffers kept before it serve the files after it; it is too long to
  // be kept itself.
  const WorkBuffer a(8 * kMiB, pool);
  const WorkBuffer b(8 * kMiB, pool);
  EXPECT_EQ(a.data()[0] + b.data()[0], 3 + 4);
  const WorkBuffer again(40 * kMiB + 1, pool);
  EXPECT_EQ(again.data()[0], 0);
}

TEST(BufferPool, AKeptBufferServesOnlyRequestsOfAtLeastHalfItsLength) {
  BufferPool pool;
  {
    WorkBuffer pixels(16 * kMiB, pool);
    fill(pixels, 8);
  }
  {
    // A file's bytes leave the pixel buffer to the next image.
    const WorkBuffer file(8 * kMiB - 1, pool);
    EXPECT_EQ(file.data()[0], 0);
  }
  const WorkBuffer pixels(8 * kMiB + 1, pool);
  EXPECT_EQ(pixels.data()[0], 8);
}

TEST(BufferPool, FreshBuffersHaveRoomForALittleBiggerFile) {
  BufferPool pool;
  {
    WorkBuffer first(5 * kMiB + 3, pool);
    fill(first, 9);
  }
  const WorkBuffer bigger(6 * kMiB, pool);
  EXPECT_EQ(bigger.data()[0], 9);
  EXPECT_EQ(bigger.data()[bigger.size() - 1], 0);  // never touched before
}

// How many of `buffers`, taken at once, are kept ones (not zero-filled).
int keptAmong(const std::vector<WorkBuffer>& buffers) {
  int kept = 0;
  for (const WorkBuffer& b : buffers) {
    kept += b.data()[0] != 0 ? 1 : 0;
  }
  return kept;
}

std::vector<WorkBuffer> takeMany(BufferPool& pool, int count, std::size_t size) {
  std::vector<WorkBuffer> buffers;
  for (int i = 0; i < count; ++i) {
    buffers.emplace_back(size, pool);
  }
  return buffers;
}

TEST(BufferPool, TheKeptBuffersStayWithinTheirLimit) {
  constexpr std::size_t kLongest = BufferPool::kKeptLimit;
  constexpr int kFit = static_cast<int>(BufferPool::kKeptBytes / kLongest);
  BufferPool pool;
  {
    std::vector<WorkBuffer> buffers = takeMany(pool, kFit + 1, kLongest);
    for (const WorkBuffer& b : buffers) {
      fill(b, 1);
    }
  }
  {
    std::vector<WorkBuffer> again = takeMany(pool, kFit + 1, kLongest);
    EXPECT_EQ(keptAmong(again), kFit);
    for (const WorkBuffer& b : again) {
      fill(b, 1);
    }
  }
  // The kept bytes are full of long buffers: a short one is not kept.
  {
    WorkBuffer shorter(kLongest / 4, pool);
    EXPECT_EQ(shorter.data()[0], 0);
    fill(shorter, 2);
  }
  std::vector<WorkBuffer> shorter = takeMany(pool, 1, kLongest / 4);
  EXPECT_EQ(keptAmong(shorter), 0);
}

TEST(BufferPool, ALongerBufferTakesThePlaceOfShorterOnes) {
  constexpr std::size_t kShort = 6 * kMiB;
  constexpr int kShortOnes = static_cast<int>(BufferPool::kKeptBytes / kShort);
  BufferPool pool;
  {
    std::vector<WorkBuffer> buffers = takeMany(pool, kShortOnes, kShort);
    for (const WorkBuffer& b : buffers) {
      fill(b, 3);
    }
  }
  {
    // All kept; then a long one pushes out the shortest that make room.
    WorkBuffer longer(BufferPool::kKeptLimit, pool);
    EXPECT_EQ(longer.data()[0], 0);
    fill(longer, 4);
  }
  const WorkBuffer longer(BufferPool::kKeptLimit, pool);
  EXPECT_EQ(longer.data()[0], 4);
  const std::vector<WorkBuffer> shorter = takeMany(pool, kShortOnes, kShort);
  EXPECT_EQ(keptAmong(shorter), kShortOnes - static_cast<int>(BufferPool::kKeptLimit / kShort));
}

#ifndef _WIN32
// Memory that only the kept buffers stand in the way of is had once they are
// given back. In a child whose address space has room for 16 MiB more, with
// a 24 MiB buffer kept, a request for 25 MiB (which the kept one is too short
// for) fails fresh and succeeds once the kept one is gone.
TEST(BufferPool, WhatIsKeptGivesWayWhereFreshMemoryCannotBeHad) {
  if (test::kSanitized) {
    GTEST_SKIP() << "the sanitizers' shadow memory takes more address space than any limit allows";
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BufferPool pool;
    {
      WorkBuffer kept(BufferPool::kKeptLimit, pool);
      fill(kept, 1);
    }
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) {
        pages = 0;
      }
      std::fclose(statm);
    }
    const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                        (rlim_t{16} << 20);
    const rlimit limit{room, room};
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
      _exit(2);
    }
    try {
      const WorkBuffer bigger(BufferPool::kKeptLimit + kMiB, pool);
      fill(bigger, 2);
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the memory could not be had; 2: no limit could be set";
}
#endif

TEST(BufferPool, SmallBuffersComeFromTheAllocator) {
  BufferPool pool;
  {
    WorkBuffer big(8 * kMiB, pool);
    fill(big, 6);
  }
  // A small buffer does not take the kept big one...
  const WorkBuffer small(WorkBuffer::kLargeThreshold - 1, pool);
  std::memset(small.data(), 0, small.size());
  // ...which is still there for the next big one.
  const WorkBuffer again(8 * kMiB, pool);
  EXPECT_EQ(again.data()[0], 6);
}

TEST(WorkBuffer, MemoryThatCannotBeHadIsAStreamError) {
  BufferPool pool;
  test::expectError([&] { const WorkBuffer impossible(SIZE_MAX - 100, pool); }, "EStreamError",
                    "Out of memory while expanding memory stream");
}

}  // namespace
}  // namespace talvor
