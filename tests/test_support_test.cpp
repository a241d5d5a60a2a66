// What the other tests build on: the packed image writer's exact bytes, the
// random generator's numbers (which the benchmark corpus follows too) and
// the failures that expectError reports.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/errors.h"
#include "support/expect_error.h"
#include "support/packed_image_writer.h"
#include "support/random.h"

namespace talvor::test {
namespace {

// `bytes` written over `into` from `offset` on.
void place(Bytes& into, std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), into.begin() + static_cast<std::ptrdiff_t>(offset));
}

struct WriterCase {
  const char* what;
  std::uint16_t width;
  std::uint16_t height;
  Bytes block;
  PackedImageOptions options;
  Bytes header;  // the 48 bytes expected before the block
};

std::vector<WriterCase> writerCases() {
  Bytes defaults(48, 0);
  place(defaults, 20, {3, 0, 0, 0});
  place(defaults, 24, {0x02, 0x01, 0x04, 0x03});
  place(defaults, 40, {1, 0, 0, 0});
  Bytes everyOption(48, 0x5A);
  place(everyOption, 20, {0xFE, 0xFF, 0xFF, 0xFF});
  place(everyOption, 24, {0xFF, 0xFF, 0x00, 0x00});
  place(everyOption, 40, {0x08, 0x07, 0x06, 0x05});
  Bytes emptyBlock(48, 0);
  place(emptyBlock, 40, {1, 0, 0, 0});
  return {
      {"defaults: packedSize is the block's length, pack mark 1, filler 0",
       0x0102,
       0x0304,
       Bytes{0xB0, 0xB1, 0xB2},
       {},
       defaults},
      {"every option",
       0xFFFF,
       0,
       Bytes{0xB0},
       {.packMark = 0x05060708, .packedSize = -2, .filler = 0x5A},
       everyOption},
      {"empty block", 0, 0, Bytes{}, {}, emptyBlock},
  };
}

TEST(PackedImageWriter, LaysOutTheHeaderTheBlockAndThePalette) {
  const Bytes palette = {0xC0, 0xC1};
  for (const WriterCase& c : writerCases()) {
    SCOPED_TRACE(c.what);
    Bytes expected = c.header;
    expected.insert(expected.end(), c.block.begin(), c.block.end());
    expected.insert(expected.end(), palette.begin(), palette.end());
    EXPECT_EQ(packedImageFile(c.width, c.height, c.block, palette, c.options), expected);
    EXPECT_EQ(packedImageHeader(c.width, c.height, c.block.size(), c.options), c.header);
  }
}

TEST(PackedImageWriter, FieldSettersChangeOnlyTheirField) {
  Bytes file(50, 0xEE);
  storePackedSize(file, -316);
  storePackMark(file, 0x01020304);
  Bytes expected(50, 0xEE);
  place(expected, 20, {0xC4, 0xFE, 0xFF, 0xFF});
  place(expected, 40, {0x04, 0x03, 0x02, 0x01});
  EXPECT_EQ(file, expected);
}

TEST(Random, IsSplitmix64FromTheSeed) {
  Random random(0);
  EXPECT_EQ(random.next(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(random.next(), 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(random.next(), 0x06C45D188009454Full);
  // The same seed, the same numbers.
  Random again(0);
  EXPECT_EQ(again.next(), 0xE220A8397B1DCDAFull);
}

TEST(Random, BytesAreTheNumbersLeastSignificantByteFirst) {
  EXPECT_EQ(randomBytes(10, 0),
            (Bytes{0xAF, 0xCD, 0x1D, 0x7B, 0x39, 0xA8, 0x20, 0xE2, 0xF4, 0x65}));
  EXPECT_EQ(randomBytes(0, 0), Bytes{});
  EXPECT_EQ(Random(0).byte(), 0xE2);
}

TEST(Random, DrawsStayInTheirRanges) {
  Random random(5);
  std::vector<int> seen(5, 0);
  for (int i = 0; i < 1000; ++i) {
    const int value = random.range(-2, 2);
    ASSERT_GE(value, -2);
    ASSERT_LE(value, 2);
    ++seen[static_cast<std::size_t>(value + 2)];
    EXPECT_LT(random.below(7), 7u);
    const double unit = random.unit();
    EXPECT_GE(unit, 0.0);
    EXPECT_LT(unit, 1.0);
  }
  for (const int count : seen) {
    EXPECT_GT(count, 100);
  }
}

void raiseDataError() {
  throw EZCompressionError("data error");
}

void raiseNothing() {}

TEST(ExpectError, PassesOnTheKindAndTheMessage) {
  expectError(raiseDataError, "EZCompressionError", "data error");
  expectError<EZLibError>(raiseDataError, "EZCompressionError", "data error");
  expectError<EZCompressionError>(raiseDataError, "EZCompressionError", "data error");
}

TEST(ExpectError, ReportsEachMismatch) {
  EXPECT_NONFATAL_FAILURE(expectError(raiseNothing, "EZCompressionError", "data error"),
                          "no error, expected EZCompressionError \"data error\"");
  EXPECT_NONFATAL_FAILURE(expectError(raiseDataError, "EReadError", "data error"), "EReadError");
  EXPECT_NONFATAL_FAILURE(expectError(raiseDataError, "EZCompressionError", "buffer error"),
                          "buffer error");
  EXPECT_NONFATAL_FAILURE(
      expectError<EStreamError>(raiseDataError, "EZCompressionError", "data error"),
      "EZCompressionError is not of the class the test asks for");
}

}  // namespace
}  // namespace talvor::test
