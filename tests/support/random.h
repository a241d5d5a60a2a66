// The one source of random test data: a small deterministic generator
// (splitmix64) whose numbers follow from its seed alone, the same on every
// platform and compiler. Header-only and independent of src/, for the tests,
// the generators and the benchmarks alike.
#ifndef TALVOR_TESTS_SUPPORT_RANDOM_H_
#define TALVOR_TESTS_SUPPORT_RANDOM_H_

#include <cstddef>
#include <cstdint>

#include "support/bytes.h"

namespace talvor::test {

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // In [lo, hi].
  int range(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  // In [0, n), for n > 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // In [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  std::uint8_t byte() { return static_cast<std::uint8_t>(next() >> 56); }

 private:
  std::uint64_t state_;
};

// `size` bytes of Random(seed), eight from each number.
inline Bytes randomBytes(std::size_t size, std::uint64_t seed) {
  Random random(seed);
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t value = random.next();
    for (std::size_t j = i; j < size && j < i + 8; ++j, value >>= 8) {
      bytes[j] = static_cast<std::uint8_t>(value);
    }
  }
  return bytes;
}

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_RANDOM_H_
