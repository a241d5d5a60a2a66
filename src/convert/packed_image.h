// The packed palettised image file (input) and the 8-bit BMP file (output).
//
// Packed image, all numbers little-endian:
//   offset  size  field
//        0    20  not interpreted
//       20     4  packedSize  signed: length of the packed block
//       24     2  width       unsigned: pixels per row
//       26     2  height      unsigned: rows
//       28    12  not interpreted
//       40     4  packMark    must be non-zero
//       44     4  not interpreted
//       48     packedSize  zlib stream of width × height indices, top row first
//       48 + packedSize  768  palette: 256 × (red, green, blue)
//
// BMP: 14-byte file header, 40-byte information header, 1024-byte colour
// table (blue, green, red, 0), then the rows bottom-up, each padded with zero
// bytes to a multiple of 4.
#ifndef TALVOR_CONVERT_PACKED_IMAGE_H_
#define TALVOR_CONVERT_PACKED_IMAGE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace talvor {

inline constexpr std::size_t kPackedHeaderSize = 48;
inline constexpr std::size_t kPaletteSize = 768;
inline constexpr std::size_t kBmpHeadersAndColourTableSize = 14 + 40 + 1024;  // 1078
inline constexpr std::uint32_t kBmpResolution = 3790;                         // pixels per metre

struct PackedImageHeader {
  std::int32_t packedSize = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t packMark = 0;
};

// Decodes the header fields from the first 48 bytes of a file; bytes that a
// short file does not have are taken as zero.
PackedImageHeader parsePackedImageHeader(std::span<const std::uint8_t> bytes) noexcept;

// The acceptance rule: the file's size less 816 equals packedSize (compared
// in 64 bits) and packMark is not zero. Nothing else is checked.
bool isAcceptedPackedImage(const PackedImageHeader& header, std::uint64_t fileSize) noexcept;

// width rounded up to a multiple of 4.
constexpr std::uint32_t rowStride(std::uint32_t width) noexcept {
  return (width + 3u) & ~3u;
}

// 1078 + rowStride × height; at most 65536 × 65535 + 1078, so it fits the
// 32-bit size field.
constexpr std::uint64_t bmpFileSize(std::uint16_t width, std::uint16_t height) noexcept {
  return kBmpHeadersAndColourTableSize + std::uint64_t{rowStride(width)} * height;
}

// Fills the BMP's file header, information header and colour table. `palette`
// holds the palette bytes the file has (red, green, blue per entry, up to 768);
// missing bytes count as zero.
void buildBmpHeaders(const PackedImageHeader& header, std::span<const std::uint8_t> palette,
                     std::span<std::uint8_t, kBmpHeadersAndColourTableSize> out) noexcept;

}  // namespace talvor

#endif  // TALVOR_CONVERT_PACKED_IMAGE_H_
