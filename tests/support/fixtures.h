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

#include "support/bytes.h"
#include "support/packed_image_writer.h"
#include "support/random.h"
#include "support/zlib_streams.h"

namespace talvor::test {

// Pixels of a w × h image with a recognisable pattern (each row differs).
Bytes patternPixels(std::uint16_t width, std::uint16_t height, std::uint64_t seed = 1);

// Content with runs, ramps, noise and repeats of what came 300 bytes before,
// like the pictures: its zlib streams take dynamic blocks with matches of
// many lengths and distances.
Bytes compressibleBytes(std::size_t size, std::uint64_t seed = 1);

// A palette whose entry i is (i, 255 - i, i * 7 mod 256).
Bytes testPalette();

// The writer's options (pack mark, packedSize, filler), and the block and
// palette that packImage otherwise makes itself.
struct PackOptions : PackedImageOptions {
  // The packed block; by default the zlib stream of the pixels.
  std::optional<Bytes> block;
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

// A packed image file: header, block, palette (packedImageFile).
Bytes packImage(std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> pixels,
                const PackOptions& options = {});

// The BMP for an image of w × h whose inflated data is `pixels` (shorter
// data leaves zeros, longer data is cut) and whose palette is `palette`.
Bytes expectedBmp(std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> pixels,
                  std::span<const std::uint8_t> palette);

// Writes at `path` a packed image of w × h with patternPixels(w, h, seed) and
// testPalette(), and returns the BMP a correct conversion gives for it.
Bytes writePatternImage(const std::string& path, std::uint16_t width, std::uint16_t height,
                        std::uint64_t seed = 1);

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, std::span<const std::uint8_t> data);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_FIXTURES_H_
