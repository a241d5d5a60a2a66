#include "inflate/adler32.h"

#include <algorithm>
#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TALVOR_ADLER32_AVX2 1
#endif

namespace talvor {
namespace {

constexpr std::uint32_t kModulus = 65521;  // the largest prime below 65536

// The most bytes after which `b`, starting below the modulus, still fits in
// 32 bits with every byte 255: 255 n (n + 1) / 2 + (n + 1) (kModulus - 1)
// < 2^32.
constexpr std::size_t kMaxRun = 5552;

}  // namespace

std::uint32_t adler32UpdatePortable(std::uint32_t adler,
                                    std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint32_t a = adler & 0xFFFF;
  std::uint32_t b = adler >> 16;
  while (n > 0) {
    const std::size_t run = std::min(n, kMaxRun);
    n -= run;
    for (const std::uint8_t* end = p + run; p != end; ++p) {
      a += *p;
      b += a;
    }
    a %= kModulus;
    b %= kModulus;
  }
  return (b << 16) | a;
}

namespace {

#ifdef TALVOR_ADLER32_AVX2

constexpr std::size_t kBlock = 32;
// Blocks taken between two reductions: every 32-bit lane of the sums below
// stays under 2^32 (the largest, the running sum of the byte sums, reaches
// 255 * 8 * k (k - 1) / 2 for k blocks), and the reduction works in 64 bits.
constexpr std::size_t kBlocksPerRun = 512;

std::uint32_t sumOfLanes(__m256i v) noexcept __attribute__((target("avx2")));
std::uint32_t sumOfLanes(__m256i v) noexcept {
  const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i quarter = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
  return static_cast<std::uint32_t>(
      _mm_cvtsi128_si32(_mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0xB1))));
}

// For k blocks of 32 bytes x[0..32k) after (a, b):
//   a' = a + sum x[i]
//   b' = b + 32 k a + sum over blocks j of (32 * (sum of the blocks before j)
//        + sum of (32 - i) x[32 j + i] for i in 0..32)
std::uint32_t avx2Update(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept
    __attribute__((target("avx2")));
std::uint32_t avx2Update(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t a = adler & 0xFFFF;
  std::uint64_t b = adler >> 16;
  const __m256i weights =
      _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                       13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (n >= kBlock) {
    const std::size_t blocks = std::min(n / kBlock, kBlocksPerRun);
    n -= blocks * kBlock;
    __m256i byteSums = zero;     // the sum of the bytes so far, in eight lanes
    __m256i earlierSums = zero;  // the sum over blocks of byteSums before each
    __m256i weighted = zero;     // the sum over blocks of (32 - i) x[i]
    for (std::size_t k = 0; k < blocks; ++k, p += kBlock) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      earlierSums = _mm256_add_epi32(earlierSums, byteSums);
      byteSums = _mm256_add_epi32(byteSums, _mm256_sad_epu8(x, zero));
      weighted =
          _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(x, weights), ones));
    }
    b += kBlock * blocks * a + kBlock * std::uint64_t{sumOfLanes(earlierSums)} +
         sumOfLanes(weighted);
    a += sumOfLanes(byteSums);
    a %= kModulus;
    b %= kModulus;
  }
  return adler32UpdatePortable(static_cast<std::uint32_t>((b << 16) | a), {p, n});
}

bool haveAvx2() noexcept {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

#endif

}  // namespace

std::uint32_t adler32Update(std::uint32_t adler, std::span<const std::uint8_t> bytes) noexcept {
#ifdef TALVOR_ADLER32_AVX2
  if (haveAvx2()) {
    return avx2Update(adler, bytes.data(), bytes.size());
  }
#endif
  return adler32UpdatePortable(adler, bytes);
}

}  // namespace talvor
