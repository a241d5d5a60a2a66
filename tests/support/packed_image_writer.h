// Lays out packed image files: the 48-byte header, the packed block and the
// 768-byte palette. Written from the format alone, with nothing from src/, so
// that the tests, the sample and seed generators, the fuzzer and the
// benchmarks all make their files with this one writer.
#ifndef TALVOR_TESTS_SUPPORT_PACKED_IMAGE_WRITER_H_
#define TALVOR_TESTS_SUPPORT_PACKED_IMAGE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "support/bytes.h"

namespace talvor::test {

// Where the header's fields lie; every other header byte is uninterpreted.
inline constexpr std::size_t kPackedSizeAt = 20;  // signed 32-bit
inline constexpr std::size_t kWidthAt = 24;       // unsigned 16-bit
inline constexpr std::size_t kHeightAt = 26;      // unsigned 16-bit
inline constexpr std::size_t kPackMarkAt = 40;    // unsigned 32-bit
inline constexpr std::size_t kPackedHeaderSize = 48;

// Stores the low `count` bytes of `value` at `offset`, least significant
// first.
inline void putLe(std::span<std::uint8_t> out, std::size_t offset, std::uint32_t value, int count) {
  for (int i = 0; i < count; ++i) {
    out[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

inline void storePackedSize(std::span<std::uint8_t> file, std::int32_t packedSize) {
  putLe(file, kPackedSizeAt, static_cast<std::uint32_t>(packedSize), 4);
}

inline void storePackMark(std::span<std::uint8_t> file, std::uint32_t packMark) {
  putLe(file, kPackMarkAt, packMark, 4);
}

// The header's fields that are not the image's size.
struct PackedImageOptions {
  std::uint32_t packMark = 1;
  // packedSize as stored; by default the block's length.
  std::optional<std::int32_t> packedSize = std::nullopt;
  // Stored in the uninterpreted header bytes (0-19, 28-39, 44-47).
  std::uint8_t filler = 0;
};

// The 48-byte header of a w × h image whose block is `blockSize` bytes long.
inline Bytes packedImageHeader(std::uint16_t width, std::uint16_t height, std::size_t blockSize,
                               const PackedImageOptions& options = {}) {
  Bytes header(kPackedHeaderSize, options.filler);
  storePackedSize(header, options.packedSize.value_or(static_cast<std::int32_t>(blockSize)));
  putLe(header, kWidthAt, width, 2);
  putLe(header, kHeightAt, height, 2);
  storePackMark(header, options.packMark);
  return header;
}

// A packed image file: the header, `block` and `palette`, as they are.
inline Bytes packedImageFile(std::uint16_t width, std::uint16_t height,
                             std::span<const std::uint8_t> block,
                             std::span<const std::uint8_t> palette,
                             const PackedImageOptions& options = {}) {
  Bytes file = packedImageHeader(width, height, block.size(), options);
  file.reserve(file.size() + block.size() + palette.size());
  file.insert(file.end(), block.begin(), block.end());
  file.insert(file.end(), palette.begin(), palette.end());
  return file;
}

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_PACKED_IMAGE_WRITER_H_
