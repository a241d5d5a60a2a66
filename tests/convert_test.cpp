// The conversion in memory: packed image in, BMP bytes out.
#include "convert/convert.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "support/expect_error.h"
#include "support/fixtures.h"
#include "support/in_memory.h"
#include "support/test_types.h"

namespace talvor {
namespace {

using test::Bytes;
using test::PackOptions;
using test::RecordingSink;
using test::windowsStyle;

// Returns a copy of the collected bytes, so a test can slice and compare them while the sink lives
// on.
Bytes contents(const test::MemorySink& stream) {
  return stream.bytes;
}

// One image for the comparison with expectedBmp. The block's inflated length is a field of its
// own, so that a case can hold fewer or more bytes than its width and height call for.
struct ImageCase {
  const char* what;
  std::uint16_t width;
  std::uint16_t height;
  // Inflated bytes in the block; -1 for exactly width × height.
  long pixelCount = -1;
};

// The widths cover every row padding: 4 needs none, 7, 3 and 1023 need one byte, 6 needs two, 1
// and 5 need three. "data ends mid-row" has 12 of 15 bytes, so the data stops two pixels into the
// third row; "longer data is cut" has 40 where 16 fit.
const ImageCase kConvertImageCases[] = {ImageCase{"1x1", 1, 1},
                                        ImageCase{"5x2", 5, 2},
                                        ImageCase{"4x4", 4, 4},
                                        ImageCase{"7x3", 7, 3},
                                        ImageCase{"3x7", 3, 7},
                                        ImageCase{"0x5", 0, 5},
                                        ImageCase{"5x0", 5, 0},
                                        ImageCase{"0x0", 0, 0},
                                        ImageCase{"shorter data", 4, 4, 7},
                                        ImageCase{"no data", 6, 3, 0},
                                        ImageCase{"data ends mid-row", 5, 3, 12},
                                        ImageCase{"longer data is cut", 4, 4, 40},
                                        ImageCase{"data for a 0-wide image", 0, 4, 10},
                                        ImageCase{"wide row", 1023, 2}};

TEST(ConvertPackedImage, GivesTheExpectedBmpForEachImage) {
  for (const ImageCase& c : kConvertImageCases) {
    // The count is narrowed to 16 bits for patternPixels below, so a new case must stay under
    // 65536 bytes; the largest here is 1023 × 2 = 2046.
    const std::size_t count =
        c.pixelCount < 0 ? std::size_t{c.width} * c.height : static_cast<std::size_t>(c.pixelCount);
    const Bytes pixels = test::patternPixels(static_cast<std::uint16_t>(count), 1, 3);
    const Bytes file = test::packImage(c.width, c.height, pixels);
    test::MemorySink out;
    ASSERT_TRUE(test::convertInMemory(file, out)) << c.what;
    // expectedBmp gets the pixels as they were packed, too few or too many, so it has to settle
    // short and long data by itself, apart from the conversion.
    EXPECT_EQ(contents(out), test::expectedBmp(c.width, c.height, pixels, test::testPalette()))
        << c.what;
    // The size follows from width and height alone: a block with 7 of 16 bytes still gives a file
    // of full size.
    EXPECT_EQ(out.size(), bmpFileSize(c.width, c.height)) << c.what;
  }
}

TEST(ConvertPackedImage, FiveByTwoStoresTheSecondRowFirst) {
  const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  test::MemorySink out;
  ASSERT_TRUE(test::convertInMemory(test::packImage(5, 2, pixels), out));
  const Bytes bmp = contents(out);
  // 54 bytes of headers, 256 palette entries of 4 bytes and two rows of 8 bytes: 54 + 1024 + 16 =
  // 1094. The same number stands at offset 2, least significant byte first: 0x0446.
  ASSERT_EQ(bmp.size(), 1094u);
  EXPECT_EQ(Bytes(bmp.begin() + 2, bmp.begin() + 6), (Bytes{0x46, 0x04, 0, 0}));
  // The pixels start at 54 + 1024 = 1078. BMP rows run from the bottom up and are padded to a
  // multiple of 4, so each row of 5 takes three zeros.
  EXPECT_EQ(Bytes(bmp.begin() + 1078, bmp.end()),
            (Bytes{6, 7, 8, 9, 10, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}));
}

TEST(ConvertPackedImage, ZeroSizedImagesAreHeadersOnly) {
  for (const auto& [w, h] : {std::pair<std::uint16_t, std::uint16_t>{0, 9}, {9, 0}, {0, 0}}) {
    test::MemorySink out;
    ASSERT_TRUE(test::convertInMemory(test::packImage(w, h, {}), out));
    // The palette is written even when there are no pixels: 54 + 256 × 4 = 1078.
    EXPECT_EQ(out.size(), 1078u);
    EXPECT_EQ(contents(out), test::expectedBmp(w, h, {}, test::testPalette()));
  }
}

TEST(ConvertPackedImage, PaletteTripleBecomesBlueGreenRedZero) {
  Bytes palette(768, 0);
  // Colour 7 starts at 7 × 3 = 21 in the file's palette of triples, and at 7 × 4 = 28 in the BMP's
  // table of four-byte entries, which follows the 54 header bytes.
  palette[21] = 10;
  palette[22] = 20;
  palette[23] = 30;
  PackOptions options;
  options.palette = palette;
  test::MemorySink out;
  const Bytes pixels = {7, 7, 7, 7};
  ASSERT_TRUE(test::convertInMemory(test::packImage(2, 2, pixels, options), out));
  const Bytes bmp = contents(out);
  EXPECT_EQ(Bytes(bmp.begin() + 54 + 28, bmp.begin() + 54 + 32), (Bytes{30, 20, 10, 0}));
  EXPECT_EQ(bmp, test::expectedBmp(2, 2, pixels, palette));
}

TEST(ConvertPackedImage, UninterpretedHeaderBytesHaveNoEffect) {
  const Bytes pixels = test::patternPixels(7, 3);
  const Bytes expected = test::expectedBmp(7, 3, pixels, test::testPalette());
  // The loop variable is an int so that a failure prints a number; a std::uint8_t would be printed
  // as a character.
  for (const int filler : {0x00, 0x01, 0x5A, 0x80, 0xFF}) {
    PackOptions options;
    options.filler = static_cast<std::uint8_t>(filler);
    test::MemorySink out;
    ASSERT_TRUE(test::convertInMemory(test::packImage(7, 3, pixels, options), out)) << filler;
    EXPECT_EQ(contents(out), expected) << filler;
  }
}

TEST(ConvertPackedImage, AnyNonZeroMarkIsAccepted) {
  const Bytes pixels = test::patternPixels(3, 3);
  // 0x100 has a zero low byte and 0x80000000 is negative as a signed number, so a check of one
  // byte only, or one for a value above zero, would fail here.
  for (const std::uint32_t mark : {1u, 2u, 0x100u, 0x80000000u, 0xFFFFFFFFu}) {
    PackOptions options;
    options.packMark = mark;
    test::MemorySink out;
    ASSERT_TRUE(test::convertInMemory(test::packImage(3, 3, pixels, options), out)) << mark;
    EXPECT_EQ(contents(out), test::expectedBmp(3, 3, pixels, test::testPalette()));
  }
}

TEST(ConvertPackedImage, LargeImageGoesOutInPieces) {
  const Bytes pixels = test::patternPixels(1001, 700);
  RecordingSink sink;
  ASSERT_TRUE(test::convertInMemory(test::packImage(1001, 700, pixels), sink));
  EXPECT_EQ(sink.bytes, test::expectedBmp(1001, 700, pixels, test::testPalette()));
  // The output is 1078 + 700 × 1004 = 703878 bytes. The test asks only for more than one write, so
  // the size of the pieces may change freely.
  EXPECT_GT(sink.writes.size(), 1u);
}

TEST(ConvertPackedImage, RejectedFilesWriteNothing) {
  const Bytes pixels = test::patternPixels(4, 4);
  const Bytes good = test::packImage(4, 4, pixels);

  PackOptions noMark;
  noMark.packMark = 0;
  // The header stays as it was and only the file's length changes, so packedSize no longer agrees
  // with it.
  Bytes longer = good;
  longer.push_back(0);
  Bytes shorter = good;
  shorter.pop_back();
  PackOptions wrongSize;
  // 816 is the 48-byte header plus the 768-byte palette; what remains of the file is the block.
  // One more than that is a packedSize that the file's length contradicts.
  wrongSize.packedSize = static_cast<std::int32_t>(good.size() - 816 + 1);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"mark 0", test::packImage(4, 4, pixels, noMark)},
      {"one byte more", longer},
      {"one byte less", shorter},
      {"packedSize one more", test::packImage(4, 4, pixels, wrongSize)},
      {"empty file", {}},
      {"header only", Bytes(good.begin(), good.begin() + 48)},
      {"shorter than a header", Bytes(good.begin(), good.begin() + 30)},
  };
  for (const auto& [what, file] : cases) {
    test::MemorySink out;
    // A rejected file is reported by a false result, not by an exception; blocks that are accepted
    // but do not inflate throw instead.
    EXPECT_FALSE(test::convertInMemory(file, out)) << what;
    EXPECT_EQ(out.size(), 0u) << what;
  }
}

// Files whose block is accepted by the size rule but does not inflate.
struct BlockFailureCase {
  const char* what;
  Bytes file;
  const char* message;
};

std::vector<BlockFailureCase> blockFailureCases() {
  const auto withBlock = [](Bytes block) { return PackOptions().withBlock(std::move(block)); };
  const Bytes pixels = test::patternPixels(20, 20);
  Bytes damaged = test::zlibCompress(pixels);
  // The last byte belongs to the Adler-32 at the end of the zlib stream, so the deflate data stays
  // sound and only the checksum disagrees.
  damaged.back() ^= 0x01;
  Bytes cut = test::zlibCompress(pixels);
  // The checksum takes four bytes, so cutting three leaves all the deflate data and one byte of
  // it: the stream runs out of input before its end.
  cut.resize(cut.size() - 3);
  // 800 bytes with packedSize -16: the palette starts inside the header.
  Bytes negativeSize = test::packImage(4, 4, {}, withBlock({}).withPackedSize(-16));
  // The size rule wants 48 + 768 - 16 = 800 bytes; without this cut the file would be rejected
  // before its block is looked at.
  negativeSize.resize(800);
  // A block that holds far more than width × height; its damaged trailer
  // lies beyond everything the image keeps.
  const Bytes data = test::patternPixels(1000, 100);
  Bytes damagedPastThePixels = test::zlibCompress(data);
  // A 2 × 2 image keeps 4 of the 100000 bytes, so the error appears only if inflating goes on to
  // the end of the stream.
  damagedPastThePixels.back() ^= 0x01;
  return {
      // Empty blocks of accepted files; 816 bytes with packedSize 0.
      {"packedSize 0", test::packImage(4, 4, {}, withBlock({})), "stream error"},
      {"packedSize -16", negativeSize, "stream error"},
      {"damaged trailer", test::packImage(20, 20, pixels, withBlock(damaged)), "data error"},
      {"cut block", test::packImage(20, 20, pixels, withBlock(cut)), "buffer error"},
      {"dictionary", test::packImage(20, 20, pixels, withBlock(test::dictionaryStream(pixels))),
       "stream error"},
      {"damage past the pixels", test::packImage(2, 2, data, withBlock(damagedPastThePixels)),
       "data error"},
  };
}

TEST(ConvertPackedImage, BlockFailuresEscapeBeforeAnythingIsWritten) {
  for (const BlockFailureCase& c : blockFailureCases()) {
    SCOPED_TRACE(c.what);
    test::MemorySink out;
    test::expectError([&] { test::convertInMemory(c.file, out); }, "EZCompressionError", c.message);
    // The block is inflated before anything is written.
    EXPECT_EQ(out.size(), 0u);
  }
}

// --- The packed block and the palette of a file -------------------------------------

PackedImageHeader headerWithPackedSize(std::int32_t packedSize) {
  // Only the two fields set here are given; the mark is non-zero, as in an accepted file.
  PackedImageHeader h;
  h.packedSize = packedSize;
  h.packMark = 1;
  return h;
}

TEST(PackedBlock, IsTheBytesAfterTheHeader) {
  Bytes file(900);
  for (std::size_t i = 0; i < file.size(); ++i) {
    file[i] = static_cast<std::uint8_t>(i);
  }
  const auto block = packedBlock(file, headerWithPackedSize(84));
  ASSERT_EQ(block.size(), 84u);
  // The addresses are compared, not the contents: the block is a view into the file's bytes, so
  // the file must outlive it.
  EXPECT_EQ(block.data(), file.data() + 48);

  // A size of zero or less gives an empty block, down to INT32_MIN, which has no positive
  // counterpart in 32 bits.
  for (const std::int32_t size : {0, -1, -16, -816, INT32_MIN}) {
    EXPECT_TRUE(packedBlock(file, headerWithPackedSize(size)).empty()) << size;
  }
  // A packedSize past the end gives what there is.
  EXPECT_EQ(packedBlock(file, headerWithPackedSize(INT32_MAX)).size(), 900u - 48u);
  // Here the file ends before offset 48, where a block would start, so there is nothing to give
  // even though packedSize is positive.
  EXPECT_TRUE(packedBlock(std::span(file).first(30), headerWithPackedSize(10)).empty());
  EXPECT_TRUE(packedBlock({}, headerWithPackedSize(10)).empty());
}

TEST(PaletteBytes, StartAt48PlusPackedSize) {
  Bytes file(900);
  for (std::size_t i = 0; i < file.size(); ++i) {
    file[i] = static_cast<std::uint8_t>(i);
  }
  auto palette = paletteBytes(file, headerWithPackedSize(84));
  // 48 + 84 = 132, and 132 + 768 = 900, so this palette ends exactly with the file.
  EXPECT_EQ(palette.data(), file.data() + 132);
  EXPECT_EQ(palette.size(), 768u);
  // Negative packedSize: the palette starts inside the header.
  palette = paletteBytes(std::span(file).first(800), headerWithPackedSize(-16));
  EXPECT_EQ(palette.data(), file.data() + 32);
  EXPECT_EQ(palette.size(), 768u);
  // -48 is the lowest packedSize that still gives a palette: it starts at offset 0, over the
  // header.
  palette = paletteBytes(file, headerWithPackedSize(-48));
  EXPECT_EQ(palette.data(), file.data());
  EXPECT_EQ(palette.size(), 768u);
  // A start before the file's beginning reads nothing.
  EXPECT_TRUE(paletteBytes(file, headerWithPackedSize(-49)).empty());
  EXPECT_TRUE(paletteBytes(file, headerWithPackedSize(INT32_MIN)).empty());
  // Near or past the end: what there is.
  EXPECT_EQ(paletteBytes(file, headerWithPackedSize(800)).size(), 52u);
  // 48 + 852 = 900 is the file's end, so no byte is left.
  EXPECT_TRUE(paletteBytes(file, headerWithPackedSize(852)).empty());
  // 48 + INT32_MAX does not fit in 32 bits, so the start has to be worked out in a wider type.
  EXPECT_TRUE(paletteBytes(file, headerWithPackedSize(INT32_MAX)).empty());
  EXPECT_TRUE(paletteBytes({}, headerWithPackedSize(0)).empty());
}

// --- Output paths -------------------------------------------------------------------

TEST(OutputNameFor, PosixPaths) {
  const PathStyle posix{"/", '/'};
  // With "/" as the only separator, a backslash and a drive's colon are ordinary characters:
  // "a.b\c" is one name whose extension starts at its dot. Only the last extension is replaced,
  // and a name that is all extension, such as ".dat", keeps nothing before ".bmp".
  const std::vector<std::array<std::string, 2>> cases = {
      {"a.img", "a.bmp"},     {"data/a.img", "a.bmp"}, {"/abs/dir.x/img.001.pak", "img.001.bmp"},
      {"tex", "tex.bmp"},     {".dat", ".bmp"},        {"d/name.", "name.bmp"},
      {"C:a.img", "C:a.bmp"}, {"a.b\\c", "a.bmp"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(outputNameFor(path, posix), expected) << path;
  }
}

TEST(OutputNameFor, WindowsPaths) {
  const PathStyle windows = windowsStyle();
  // In Shift-JIS these two bytes are one character whose second byte equals the backslash. Paths
  // are split as UTF-8, where 0x5C is always a backslash, so the name below starts after it.
  const std::string so = "\x83\x5C";
  EXPECT_EQ(outputNameFor("a.img", windows), "a.bmp");
  EXPECT_EQ(outputNameFor("data\\a.img", windows), "a.bmp");
  EXPECT_EQ(outputNameFor("C:a.img", windows), "a.bmp");
  EXPECT_EQ(outputNameFor("data/a.img", windows), "a.bmp");
  // The dot in the folder's name is not taken for an extension: the folder is removed first, and
  // "tex" has none to replace.
  EXPECT_EQ(outputNameFor("x.y\\tex", windows), "tex.bmp");
  EXPECT_EQ(outputNameFor("d\\" + so + "abc", windows), "abc.bmp");
  // Names are UTF-8 inside the program.
  EXPECT_EQ(outputNameFor("d\\\xCE\xB1.img", windows), "\xCE\xB1.bmp");
}

}  // namespace
}  // namespace talvor
