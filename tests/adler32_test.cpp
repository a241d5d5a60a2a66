// The Adler-32 sum that checks every zlib stream, in both forms, against
// its definition and against zlib's own: every length about the vector and
// the reduction boundaries, every start value's extremes, and the bytes that
// make the sums largest.
#include "inflate/adler32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/random.h"

namespace talvor {
namespace {

using test::Bytes;

// The definition, one byte at a time.
std::uint32_t definition(std::uint32_t adler, const Bytes& bytes) {
  std::uint32_t a = adler & 0xFFFF;
  std::uint32_t b = adler >> 16;
  for (const std::uint8_t byte : bytes) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// zlib's own (which answers 1 for no buffer at all, hence none here).
std::uint32_t zlibsSum(std::uint32_t adler, const Bytes& bytes) {
  if (bytes.empty()) {
    return definition(adler, bytes);
  }
  return static_cast<std::uint32_t>(adler32(adler, bytes.data(), static_cast<uInt>(bytes.size())));
}

Bytes bytesOf(const std::string& kind, std::size_t size) {
  if (kind == "all 255") {
    return Bytes(size, 0xFF);
  }
  if (kind == "zeros") {
    return Bytes(size, 0);
  }
  test::Random random(size);
  Bytes bytes(size);
  for (std::uint8_t& byte : bytes) {
    byte = random.byte();
  }
  return bytes;
}

TEST(Adler32, BothFormsGiveTheSumOfTheDefinition) {
  const std::size_t sizes[] = {0,     1,     31,    32,    33,    63,     64,
                               65,    1000,  5551,  5552,  5553,  16383,  16384,
                               16385, 16416, 32768, 65536, 65537, 100000, 1 << 20};
  // The sum of nothing, a zero sum, and both halves at their largest.
  const std::uint32_t starts[] = {kAdler32Start, 0, 0xFFF0FFF0u, 0x0001FFF0u};
  for (const char* kind : {"random", "all 255", "zeros"}) {
    for (const std::size_t size : sizes) {
      const Bytes bytes = bytesOf(kind, size);
      for (const std::uint32_t start : starts) {
        SCOPED_TRACE(std::string(kind) + ", " + std::to_string(size) + " bytes, start " +
                     std::to_string(start));
        const std::uint32_t expected = definition(start, bytes);
        EXPECT_EQ(adler32Update(start, bytes), expected);
        EXPECT_EQ(adler32UpdatePortable(start, bytes), expected);
        EXPECT_EQ(zlibsSum(start, bytes), expected);
      }
    }
  }
}

TEST(Adler32, ASumCarriedOverPiecesIsTheSumOfTheWhole) {
  const Bytes bytes = bytesOf("random", 70001);
  const std::uint32_t whole = definition(kAdler32Start, bytes);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{32}, std::size_t{33},
                                  std::size_t{4096}, std::size_t{20000}}) {
    SCOPED_TRACE(piece);
    std::uint32_t sum = kAdler32Start;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      sum = adler32Update(sum, std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
    }
    EXPECT_EQ(sum, whole);
  }
}

}  // namespace
}  // namespace talvor
