// Synthetic game-texture-like pictures for the benchmarks, and packing them
// into packed image files. Everything follows from the seed.
#ifndef TALVOR_BENCH_PICTURE_H_
#define TALVOR_BENCH_PICTURE_H_

#include <cstdint>

#include "support/bytes.h"
#include "support/random.h"

namespace talvor::bench {

using talvor::test::Bytes;

// The test data's generator (splitmix64): small, fast and good enough for
// picture parameters.
using talvor::test::Random;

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
