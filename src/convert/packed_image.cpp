/*
 * Turns the first bytes of a packed file into header fields, decides from them and the file's size
 * whether the file is accepted, and builds the 1078 bytes that precede a BMP's rows. The functions
 * share no state, and the parsed header links them. Building checks nothing itself, so acceptance
 * has to be settled before it.
 */
#include "convert/packed_image.h"

#include <algorithm>
#include <cstring>

namespace talvor {
namespace {

std::uint32_t readLe(const std::uint8_t* p, int bytes) noexcept {
  std::uint32_t value = 0;
  // Starts at the last, most significant byte: 34 12 gives 0x12, then 0x1234.
  for (int i = bytes - 1; i >= 0; --i) {
    value = (value << 8) | p[i];
  }
  return value;
}

void writeLe(std::uint8_t* p, std::uint32_t value, int bytes) noexcept {
  for (int i = 0; i < bytes; ++i) {
    p[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

}  // namespace

PackedImageHeader parsePackedImageHeader(std::span<const std::uint8_t> bytes) noexcept {
  // The zero fill leaves packMark 0 for a file of 40 bytes or fewer, which the acceptance rule
  // then rejects.
  std::uint8_t raw[kPackedHeaderSize] = {};
  if (!bytes.empty()) {  // an empty span may have no data pointer
    std::memcpy(raw, bytes.data(), std::min(bytes.size(), kPackedHeaderSize));
  }
  PackedImageHeader header;
  header.packedSize = static_cast<std::int32_t>(readLe(raw + 20, 4));
  header.width = static_cast<std::uint16_t>(readLe(raw + 24, 2));
  header.height = static_cast<std::uint16_t>(readLe(raw + 26, 2));
  header.packMark = readLe(raw + 40, 4);
  return header;
}

bool isAcceptedPackedImage(const PackedImageHeader& header, std::uint64_t fileSize) noexcept {
  // The size limit keeps the signed cast below from turning negative.
  if (header.packMark == 0 || fileSize > std::uint64_t{INT64_MAX}) {
    return false;
  }
  const auto overhead = static_cast<std::int64_t>(kPackedHeaderSize + kPaletteSize);
  // An 800-byte file gives -16 and passes if packedSize is -16, so later code must cope with
  // negative sizes.
  return static_cast<std::int64_t>(fileSize) - overhead == std::int64_t{header.packedSize};
}

void buildBmpHeaders(const PackedImageHeader& header, std::span<const std::uint8_t> palette,
                     std::span<std::uint8_t, kBmpHeadersAndColourTableSize> out) noexcept {
  std::uint8_t* p = out.data();
  // Fields not written below, each entry's fourth byte and missing colours rely on this zero fill.
  std::memset(p, 0, kBmpHeadersAndColourTableSize);
  // File header.
  p[0] = 'B';
  p[1] = 'M';
  writeLe(p + 2, static_cast<std::uint32_t>(bmpFileSize(header.width, header.height)), 4);
  writeLe(p + 10, kBmpHeadersAndColourTableSize, 4);
  // Information header.
  writeLe(p + 14, 40, 4);
  writeLe(p + 18, header.width, 4);
  // A positive height marks the rows as bottom-up, the order writeBmp() uses.
  writeLe(p + 22, header.height, 4);
  writeLe(p + 26, 1, 2);
  writeLe(p + 28, 8, 2);
  writeLe(p + 38, kBmpResolution, 4);
  writeLe(p + 42, kBmpResolution, 4);
  // Colour table: the palette's red, green, blue become blue, green, red, 0.
  std::uint8_t* table = p + 54;
  const std::size_t have = std::min(palette.size(), kPaletteSize);
  const std::uint8_t* in = palette.data();
  std::size_t entry = 0;
  for (; entry * 3 + 3 <= have; ++entry) {
    table[entry * 4] = in[entry * 3 + 2];
    table[entry * 4 + 1] = in[entry * 3 + 1];
    table[entry * 4 + 2] = in[entry * 3];
  }
  // A palette cut short by the end of the file fills its last entry in part.
  for (std::size_t i = entry * 3; i < have; ++i) {
    // With 5 palette bytes, entry is 1: in[3] goes to table[6], in[4] to table[5], and blue at
    // table[4] stays zero.
    table[entry * 4 + (2 - i % 3)] = in[i];
  }
}

}  // namespace talvor
