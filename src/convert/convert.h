// Conversion of one packed image file into one 8-bit BMP file.
#ifndef TALVOR_CONVERT_CONVERT_H_
#define TALVOR_CONVERT_CONVERT_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_sink.h"
#include "common/console.h"
#include "common/memory_stream.h"
#include "common/path_rules.h"
#include "convert/packed_image.h"
#include "convert/work_buffer.h"

namespace talvor {

inline constexpr char kStatusOk[] = "  - Ok";
inline constexpr char kStatusWrongFormat[] = "  - Wrong format";

// An accepted image, inflated and ready to be written as a BMP.
struct DecodedImage {
  PackedImageHeader header;
  std::array<std::uint8_t, kBmpHeadersSize> bmpHeaders{};
  // width × height bytes, of which the first `inflated` hold the inflated
  // pixel indices, top row first (fewer when the block held less).
  WorkBuffer pixels;
  std::size_t inflated = 0;
};

// The packed block of an accepted file: a view of its bytes 48 to
// 48 + packedSize, empty when packedSize is 0 or less.
std::span<const std::uint8_t> copyPackedBlock(std::span<const std::uint8_t> file,
                                              const PackedImageHeader& header) noexcept;

// The palette bytes at 48 + packedSize (up to 768; fewer at the end of the
// file, none when the offset is negative).
std::span<const std::uint8_t> paletteBytes(std::span<const std::uint8_t> file,
                                           const PackedImageHeader& header) noexcept;

// Builds the headers and inflates the pixels of an accepted file held whole
// in `file`, straight from its block into a pixel buffer of width × height
// bytes. Raises EZCompressionError when the block does not inflate,
// EStreamError when the pixel buffer cannot be had.
DecodedImage decodePackedImage(std::span<const std::uint8_t> file, const PackedImageHeader& header);

// Writes the BMP: headers, then the rows from the bottom one up, each padded
// with zero bytes to rowStride; rows the pixels do not reach are zero. The
// rows go to the sink as pieces of the pixel buffer (ByteSink::writePieces),
// not as a second copy of the image.
void writePixelRows(const DecodedImage& image, ByteSink& sink);

// The whole conversion in memory: false when the file is rejected, otherwise
// the BMP has been written to `sink`.
bool convertPackedImage(std::span<const std::uint8_t> file, ByteSink& sink);

// savePath, then the file-name part of `path` with its extension changed to
// ".bmp".
std::string outputPathFor(std::string_view path, std::string_view savePath, const PathStyle& style);

// Converts the file at `path` into savePath and ends the console line the
// caller started with "  - Ok" or "  - Wrong format". Every failure is
// raised; no output file exists for a failed conversion.
void convertFile(const std::string& path, const std::string& savePath, Console& console);

}  // namespace talvor

#endif  // TALVOR_CONVERT_CONVERT_H_
