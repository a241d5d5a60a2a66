// Synthetic game-texture-like pictures for the benchmarks, and packing them
// into packed image files. Everything follows from the seed.
#ifndef TALVOR_BENCH_PICTURE_H_
#define TALVOR_BENCH_PICTURE_H_

#include <cstdint>
#include <vector>

namespace talvor::bench {

using Bytes = std::vector<std::uint8_t>;

// splitmix64: small, fast and good enough for picture parameters.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int range(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

// Pixel indices of a width × height picture, top row first: smooth gradients
// cut into posterised steps, a tile grid with mortar lines and per-tile
// shading, flat rectangles and discs, and grain. `grain` is the chance, in
// 1/256, that a pixel is nudged off its smooth value; it sets how well the
// picture compresses.
Bytes makePicture(Random& rng, int width, int height, int grain);

// A palette of 256 colour ramps.
Bytes makePalette(Random& rng);

// A packed image file: 48-byte header (with a name in its uninterpreted
// bytes), `block`, palette.
Bytes packFile(const Bytes& block, int width, int height, const Bytes& palette);

struct CompressedPicture {
  Bytes pixels;
  Bytes block;       // the zlib stream of the pixels
  double ratio = 0;  // pixels.size() / block.size()
};

// The picture picked by `seed`, with its grain raised or lowered from
// `grain` until it compresses between `minRatio` and `maxRatio` times at
// zlib `level` (or after a few tries, as close as it got).
CompressedPicture makeCompressedPicture(std::uint64_t seed, int width, int height, int level,
                                        int grain, double minRatio, double maxRatio);

}  // namespace talvor::bench

#endif  // TALVOR_BENCH_PICTURE_H_
