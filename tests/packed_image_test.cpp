// The packed image header, the acceptance rule and the BMP layout.
#include "convert/packed_image.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <vector>

#include "support/fixtures.h"

namespace talvor {
namespace {

using test::Bytes;

// Pins down the conversion's header side byte by byte: raw input becomes a PackedImageHeader, its
// sizes and mark decide acceptance, and its width and height drive the stride, the BMP file size
// and the BMP headers. The parsing tests plant known bytes at fixed offsets, while the arithmetic
// tests run tables of edge values. The BMP tests go through buildHeaders and compare its bytes
// with those that expectedHeaders cuts from a separately built bitmap. No test shares mutable
// state with another, so they can run in any order.
TEST(PackedImageHeader, FieldsAreLittleEndian) {
  Bytes raw(48, 0xEE);
  const std::uint8_t fields[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  std::copy(std::begin(fields), std::end(fields), raw.begin() + 20);
  raw[40] = 0x01;
  raw[41] = 0x02;
  raw[42] = 0x03;
  raw[43] = 0x84;
  const PackedImageHeader h = parsePackedImageHeader(raw);
  EXPECT_EQ(h.packedSize, 0x78563412);
  EXPECT_EQ(h.width, 0xBC9A);
  EXPECT_EQ(h.height, 0xF0DE);
  EXPECT_EQ(h.packMark, 0x84030201u);
}

// The bytes F0 FF FF FF read as 0xFFFFFFF0, which is -16 in two's complement. The acceptance rule
// depends on this sign, since a negative packedSize can match a file shorter than 816 bytes.
TEST(PackedImageHeader, PackedSizeIsSigned) {
  Bytes raw(48, 0);
  raw[20] = 0xF0;
  raw[21] = 0xFF;
  raw[22] = 0xFF;
  raw[23] = 0xFF;
  EXPECT_EQ(parsePackedImageHeader(raw).packedSize, -16);
  raw[20] = 0x00;
  raw[23] = 0x80;
  raw[21] = 0x00;
  raw[22] = 0x00;
  EXPECT_EQ(parsePackedImageHeader(raw).packedSize, INT32_MIN);
}

// The bytes from offset 48 on are 0xFF, so a field read from beyond the header would come out
// non-zero.
TEST(PackedImageHeader, OnlyTheFirst48BytesCount) {
  Bytes raw(100, 0xFF);
  std::fill(raw.begin(), raw.begin() + 48, 0);
  const PackedImageHeader h = parsePackedImageHeader(raw);
  EXPECT_EQ(h.packedSize, 0);
  EXPECT_EQ(h.width, 0);
  EXPECT_EQ(h.height, 0);
  EXPECT_EQ(h.packMark, 0u);
}

// A field cut in the middle keeps the bytes it has, with zeros above them. Given 22 bytes,
// packedSize has only bytes 20 and 21 and is 0x0000FFFF, a positive 65535 rather than -1.
TEST(PackedImageHeader, MissingBytesOfAShortInputAreZero) {
  Bytes full(48, 0xFF);
  // Cut inside packedSize: its low two bytes are there.
  PackedImageHeader h = parsePackedImageHeader(std::span(full).first(22));
  EXPECT_EQ(h.packedSize, 0xFFFF);
  EXPECT_EQ(h.width, 0);
  EXPECT_EQ(h.height, 0);
  EXPECT_EQ(h.packMark, 0u);
  // Cut inside packMark.
  h = parsePackedImageHeader(std::span(full).first(41));
  EXPECT_EQ(h.packedSize, -1);
  EXPECT_EQ(h.width, 0xFFFF);
  EXPECT_EQ(h.height, 0xFFFF);
  EXPECT_EQ(h.packMark, 0xFFu);
  // Nothing at all.
  h = parsePackedImageHeader({});
  EXPECT_EQ(h.packedSize, 0);
  EXPECT_EQ(h.width, 0);
  EXPECT_EQ(h.height, 0);
  EXPECT_EQ(h.packMark, 0u);
}

// One row of the acceptance table. A file is accepted when packMark is not zero and fileSize
// equals 816 + packedSize, computed without wrapping: 100 + 816 = 916.
struct AcceptCase {
  const char* what;
  std::int32_t packedSize;
  std::uint32_t packMark;
  std::uint64_t fileSize;
  bool accepted;
};

// The 1 is widened before the shift, because shifting a 32-bit value by 32 is undefined.
constexpr std::uint64_t k4G = std::uint64_t{1} << 32;

// Many rows are near misses that narrower or signed arithmetic would accept. For k4G + 815, taking
// off 816 leaves 0xFFFFFFFF, which cut to 32 bits reads as -1 and would match that row's
// packedSize.
const AcceptCase kAcceptanceRuleCases[] = {
    AcceptCase{"exact size", 100, 1, 916, true},
    AcceptCase{"any non-zero mark", 100, 0x80000000u, 916, true},
    AcceptCase{"mark all ones", 100, 0xFFFFFFFFu, 916, true},
    AcceptCase{"mark 0", 100, 0, 916, false}, AcceptCase{"one byte more", 100, 1, 917, false},
    AcceptCase{"one byte less", 100, 1, 915, false},
    AcceptCase{"816 bytes, packedSize 0", 0, 1, 816, true},
    AcceptCase{"816 bytes, packedSize 0, mark 0", 0, 0, 816, false},
    AcceptCase{"short file with matching negative packedSize", -16, 1, 800, true},
    AcceptCase{"empty file with packedSize -816", -816, 1, 0, true},
    AcceptCase{"no wrap below zero", -817, 1, 0, false},
    AcceptCase{"negative packedSize, size off by one", -16, 1, 801, false},
    AcceptCase{"INT32_MIN", INT32_MIN, 1, 0, false},
    AcceptCase{"INT32_MIN, no 32-bit wrap", INT32_MIN, 1, k4G + 816 + 0x80000000u, false},
    AcceptCase{"INT32_MAX", INT32_MAX, 1, std::uint64_t{INT32_MAX} + 816, true},
    AcceptCase{"INT32_MAX, one more", INT32_MAX, 1, std::uint64_t{INT32_MAX} + 817, false},
    AcceptCase{"4 GiB more is not the same size", 100, 1, k4G + 916, false},
    AcceptCase{"-1 is not 4 GiB less one", -1, 1, k4G + 815, false},
    AcceptCase{"largest 64-bit size", 100, 1, UINT64_MAX, false},
    AcceptCase{"largest signed 64-bit size", 100, 1, std::uint64_t{INT64_MAX}, false},
    AcceptCase{"just past the signed 64-bit range", -1, 1, std::uint64_t{INT64_MAX} + 1u, false},
    // Sizes that, taken as signed 64-bit numbers, would match a negative
    // packedSize exactly.
    AcceptCase{"2^64 - 184 is not -184", -1000, 1, 0 - std::uint64_t{184}, false},
    AcceptCase{"2^64 - 1 is not -1", -817, 1, UINT64_MAX, false}};

TEST(AcceptanceRule, ComparesSizeLess816WithPackedSize) {
  for (const AcceptCase& c : kAcceptanceRuleCases) {
    PackedImageHeader h;
    h.packedSize = c.packedSize;
    h.packMark = c.packMark;
    // Width and height are the same for every row and unrelated to its packedSize, so the result
    // must come from the size and the mark alone.
    h.width = 3;
    h.height = 4;
    EXPECT_EQ(isAcceptedPackedImage(h, c.fileSize), c.accepted) << c.what;
  }
}

// The last rows show that the stride needs more than 16 bits: widths of 65533 and 65535 both round
// up to 65536.
TEST(RowStride, RoundsUpToAMultipleOf4) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0},       {1, 4},       {2, 4},         {3, 4},         {4, 4},
      {5, 8},       {6, 8},       {7, 8},         {8, 8},         {9, 12},
      {1021, 1024}, {1024, 1024}, {65533, 65536}, {65535, 65536}, {65536, 65536}};
  for (const auto& [width, stride] : cases) {
    EXPECT_EQ(rowStride(width), stride) << width;
  }
}

// The size is 1078 + rowStride(width) * height, so 5 by 2 gives 1078 + 8 * 2 = 1094. With either
// side zero, only the 1078 bytes of headers and colour table remain.
TEST(BmpFileSize, Is1078PlusTheRows) {
  EXPECT_EQ(bmpFileSize(5, 2), 1094u);
  EXPECT_EQ(bmpFileSize(1, 1), 1082u);
  EXPECT_EQ(bmpFileSize(4, 4), 1094u);
  EXPECT_EQ(bmpFileSize(7, 3), 1078u + 24u);
  EXPECT_EQ(bmpFileSize(0, 0), 1078u);
  EXPECT_EQ(bmpFileSize(0, 500), 1078u);
  EXPECT_EQ(bmpFileSize(500, 0), 1078u);
  EXPECT_EQ(bmpFileSize(65535, 1), 1078u + 65536u);
  // The largest image still fits the 32-bit size field.
  EXPECT_EQ(bmpFileSize(65535, 65535), 1078u + 65536ull * 65535ull);
  // The sum is 4,294,902,838, which leaves 64,457 bytes below UINT32_MAX.
  EXPECT_LE(bmpFileSize(65535, 65535), std::uint64_t{UINT32_MAX});
}

using Headers = std::array<std::uint8_t, kBmpHeadersAndColourTableSize>;

// Runs buildBmpHeaders on a buffer already filled with a non-zero pattern, so a byte it skipped
// would show up as 0xAA in the comparison. The packedSize and packMark set here are not passed to
// expectedHeaders, so a match also shows that they leave no trace in the output.
Bytes buildHeaders(std::uint16_t width, std::uint16_t height,
                   std::span<const std::uint8_t> palette) {
  PackedImageHeader h;
  h.width = width;
  h.height = height;
  h.packedSize = 1234;
  h.packMark = 1;
  Headers out;
  out.fill(0xAA);  // every byte must be written
  buildBmpHeaders(h, palette, out);
  return Bytes(out.begin(), out.end());
}

Bytes expectedHeaders(std::uint16_t width, std::uint16_t height,
                      std::span<const std::uint8_t> palette) {
  // The rows of expectedBmp are all zero for an empty pixel list; only the
  // headers are compared.
  Bytes bmp = test::expectedBmp(width, height, {}, palette);
  // Cuts off the pixel rows, leaving the same length that buildHeaders returns.
  bmp.resize(kBmpHeadersAndColourTableSize);
  return bmp;
}

TEST(BuildBmpHeaders, MatchesTheBmpLayout) {
  const Bytes palette = test::testPalette();
  // Includes sizes with one or both sides zero, for which the headers and the colour table must
  // still be complete.
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {
      {1, 1}, {5, 2}, {4, 4}, {7, 3}, {0, 9}, {9, 0}, {0, 0}, {640, 480}, {1023, 1}};
  for (const auto& [w, h] : sizes) {
    EXPECT_EQ(buildHeaders(w, h, palette), expectedHeaders(w, h, palette)) << w << "x" << h;
  }
}

TEST(BuildBmpHeaders, FieldsForTheLargestImage) {
  const Bytes bmp = buildHeaders(65535, 65535, test::testPalette());
  // Each byte is widened to unsigned before its shift, since a byte of 0x80 or more shifted by 24
  // would not fit a signed int.
  auto le32 = [&](std::size_t at) {
    return std::uint32_t{bmp[at]} | std::uint32_t{bmp[at + 1]} << 8 |
           std::uint32_t{bmp[at + 2]} << 16 | std::uint32_t{bmp[at + 3]} << 24;
  };
  // The product is 0xFFFF0000, so this unsigned 32-bit sum does not wrap.
  EXPECT_EQ(le32(2), 1078u + 65536u * 65535u);
  EXPECT_EQ(le32(18), 65535u);
  EXPECT_EQ(le32(22), 65535u);
}

TEST(BuildBmpHeaders, PaletteTripleBecomesBlueGreenRedZero) {
  Bytes palette(768, 0);
  palette[7 * 3] = 10;
  palette[7 * 3 + 1] = 20;
  palette[7 * 3 + 2] = 30;
  const Bytes bmp = buildHeaders(2, 2, palette);
  // The colour table starts at byte 54 with four bytes an entry, so entry 7 lies at 54 + 28 = 82,
  // while its source triple starts at palette byte 21.
  const std::size_t entry = 54 + 7 * 4;
  EXPECT_EQ(Bytes(bmp.begin() + entry, bmp.begin() + entry + 4), (Bytes{30, 20, 10, 0}));
  EXPECT_EQ(bmp, expectedHeaders(2, 2, palette));
}

TEST(BuildBmpHeaders, AShortPaletteLeavesZeros) {
  const Bytes full = test::testPalette();
  // The lengths cut the palette at different points within a triple: 22 is seven whole triples and
  // one byte of the eighth, and 767 lacks just the final byte.
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                                   std::size_t{22}, std::size_t{767}}) {
    const Bytes palette(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(buildHeaders(3, 3, palette), expectedHeaders(3, 3, palette)) << length;
  }
}

TEST(BuildBmpHeaders, BytesPastThe768AreIgnored) {
  Bytes palette = test::testPalette();
  palette.resize(1000, 0x55);
  // The expected side gets the palette without the added 0x55 bytes, so the check does not depend
  // on the fixture ignoring them too.
  EXPECT_EQ(buildHeaders(3, 3, palette), expectedHeaders(3, 3, test::testPalette()));
}

}  // namespace
}  // namespace talvor
