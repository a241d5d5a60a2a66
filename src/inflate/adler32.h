// The Adler-32 checksum of RFC 1950, which ends every zlib stream: two sums
// modulo 65521, `a` of the bytes plus one and `b` of the successive values
// of `a`, kept as b * 65536 + a.
#ifndef TALVOR_INFLATE_ADLER32_H_
#define TALVOR_INFLATE_ADLER32_H_

#include <cstdint>
#include <span>

namespace talvor {

// The checksum of no data.
inline constexpr std::uint32_t kAdler32Start = 1;

// `adler`, the checksum of some data, carried on over `bytes` that follow
// it. Uses the AVX2 unit where the processor has one.
std::uint32_t adler32Update(std::uint32_t adler, std::span<const std::uint8_t> bytes) noexcept;

// The same in plain C++, which the fast form falls back to on other
// processors and uses for the last bytes of less than a vector.
std::uint32_t adler32UpdatePortable(std::uint32_t adler,
                                    std::span<const std::uint8_t> bytes) noexcept;

}  // namespace talvor

#endif  // TALVOR_INFLATE_ADLER32_H_
