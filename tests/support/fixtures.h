// Test fixtures built in code: packed images made with zlib, and the BMP a
// correct conversion gives for them, written independently of the converter.
#ifndef TALVOR_TESTS_SUPPORT_FIXTURES_H_
#define TALVOR_TESTS_SUPPORT_FIXTURES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace talvor::test {

using Bytes = std::vector<std::uint8_t>;

// A zlib stream of `data` (RFC 1950) at `level`.
Bytes zlibCompress(std::span<const std::uint8_t> data, int level = 6);

// Pixels of a w × h image with a recognisable pattern (each row differs).
Bytes patternPixels(std::uint16_t width, std::uint16_t height, std::uint32_t seed = 1);

// A palette whose entry i is (i, 255 - i, i * 7 mod 256).
Bytes testPalette();

struct PackOptions {
  std::uint32_t packMark = 1;
  // The packed block; by default the zlib stream of the pixels.
  std::optional<Bytes> block;
  // packedSize as stored; by default the block's length.
  std::optional<std::int32_t> packedSize;
  // Bytes stored in the header's uninterpreted ranges (0-19, 28-39, 44-47).
  std::uint8_t filler = 0;
  // The palette; by default testPalette().
  std::optional<Bytes> palette;

  // Fluent setters: packImage(w, h, pixels, PackOptions().withMark(0)).
  PackOptions& withMark(std::uint32_t mark) {
    packMark = mark;
    return *this;
  }
  PackOptions& withBlock(Bytes bytes) {
    block = std::move(bytes);
    return *this;
  }
  PackOptions& withPackedSize(std::int32_t size) {
    packedSize = size;
    return *this;
  }
  PackOptions& withFiller(std::uint8_t byte) {
    filler = byte;
    return *this;
  }
  PackOptions& withPalette(Bytes bytes) {
    palette = std::move(bytes);
    return *this;
  }
};

// A packed image file: header, block, palette.
Bytes packImage(std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> pixels,
                const PackOptions& options = {});

// The BMP for an image of w × h whose inflated data is `pixels` (shorter
// data leaves zeros, longer data is cut) and whose palette is `palette`.
Bytes expectedBmp(std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> pixels,
                  std::span<const std::uint8_t> palette);

// Writes at `path` a packed image of w × h with patternPixels(w, h, seed) and
// testPalette(), and returns the BMP a correct conversion gives for it.
Bytes writePatternImage(const std::string& path, std::uint16_t width, std::uint16_t height,
                        std::uint32_t seed = 1);

// A zlib stream that asks for a preset dictionary.
Bytes dictionaryStream(std::span<const std::uint8_t> data);

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, std::span<const std::uint8_t> data);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_FIXTURES_H_
