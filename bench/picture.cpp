#include "picture.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "support/packed_image_writer.h"
#include "support/zlib_streams.h"

namespace talvor::bench {
namespace {

// A smooth random profile of `n` values around 0, amplitude about `amplitude`:
// a sum of a few cosines with random phases.
std::vector<int> profile(Random& rng, int n, double amplitude) {
  std::vector<int> values(static_cast<std::size_t>(n));
  double freq[3];
  double phase[3];
  for (int k = 0; k < 3; ++k) {
    freq[k] = (1 + rng.range(0, 3 + 2 * k)) * 6.283185307179586 / n;
    phase[k] = rng.unit() * 6.283185307179586;
  }
  for (int i = 0; i < n; ++i) {
    double v = 0;
    for (int k = 0; k < 3; ++k) {
      v += std::cos(freq[k] * i + phase[k]) / (k + 1);
    }
    values[static_cast<std::size_t>(i)] = static_cast<int>(std::lround(v * amplitude / 1.8));
  }
  return values;
}

}  // namespace

Bytes makePicture(Random& rng, int width, int height, int grain) {
  Bytes pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));

  // Gradient: a base index, a slope across the picture in both directions
  // and a gentle wave, all in 1/256 of an index.
  const int base = rng.range(0, 255) << 8;
  const int span = rng.range(24, 96) << 8;  // index change across the picture
  const int dx = span / width * (rng.range(0, 1) ? 1 : -1) * rng.range(1, 4) / 4;
  const int dy = span / height * (rng.range(0, 1) ? 1 : -1);
  const std::vector<int> waveX = profile(rng, width, rng.range(4, 20) << 8);
  const std::vector<int> waveY = profile(rng, height, rng.range(4, 20) << 8);
  const int step = rng.range(2, 6);  // posterisation step, in indices

  // Tiles: a grid with one-pixel mortar lines and a shade per tile.
  const int tileShift = rng.range(4, 6);  // 16, 32 or 64 pixels
  const int tile = 1 << tileShift;
  const int tilesX = (width + tile - 1) / tile;
  const int tilesY = (height + tile - 1) / tile;
  std::vector<int> shade(static_cast<std::size_t>(tilesX * tilesY));
  for (int& s : shade) {
    s = rng.range(-2, 2) * step;
  }
  const bool mortar = rng.range(0, 3) != 0;
  const int mortarIndex = rng.range(0, 255);

  std::uint32_t noise = static_cast<std::uint32_t>(rng.next()) | 1u;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row =
        pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    const int rowValue = base + dy * y + waveY[static_cast<std::size_t>(y)];
    const int* rowShade = shade.data() + static_cast<std::size_t>((y >> tileShift) * tilesX);
    const bool mortarRow = mortar && (y & (tile - 1)) == 0;
    for (int x = 0; x < width; ++x) {
      if (mortarRow || (mortar && (x & (tile - 1)) == 0)) {
        row[x] = static_cast<std::uint8_t>(mortarIndex);
        continue;
      }
      const int smooth = (rowValue + dx * x + waveX[static_cast<std::size_t>(x)]) >> 8;
      int v = smooth - smooth % step + rowShade[x >> tileShift];
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      if (static_cast<int>(noise & 255u) < grain) {
        v += static_cast<int>((noise >> 8) % 5u) - 2;
      }
      row[x] = static_cast<std::uint8_t>(v & 255);
    }
  }

  // Flat shapes: rectangles and discs of one index each.
  const int shapes = rng.range(2, 8);
  for (int s = 0; s < shapes; ++s) {
    const int index = rng.range(0, 255);
    const int w = rng.range(width / 16, width / 3);
    const int h = rng.range(height / 16, height / 3);
    const int x0 = rng.range(0, width - w);
    const int y0 = rng.range(0, height - h);
    const bool disc = rng.range(0, 1) != 0;
    const long long rx = w / 2;
    const long long ry = h / 2;
    for (int y = y0; y < y0 + h; ++y) {
      std::uint8_t* row =
          pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
      for (int x = x0; x < x0 + w; ++x) {
        if (disc) {
          const long long ex = x - x0 - rx;
          const long long ey = y - y0 - ry;
          if (rx == 0 || ry == 0 || ex * ex * ry * ry + ey * ey * rx * rx > rx * rx * ry * ry) {
            continue;
          }
        }
        row[x] = static_cast<std::uint8_t>(index);
      }
    }
  }
  return pixels;
}

Bytes makePalette(Random& rng) {
  Bytes p(768);
  const int r0 = rng.range(0, 255);
  const int g0 = rng.range(0, 255);
  const int b0 = rng.range(0, 255);
  for (int i = 0; i < 256; ++i) {
    const auto at = static_cast<std::size_t>(i) * 3;
    p[at] = static_cast<std::uint8_t>(r0 + i);
    p[at + 1] = static_cast<std::uint8_t>(g0 + i * 3 / 2);
    p[at + 2] = static_cast<std::uint8_t>(b0 + i / 2);
  }
  return p;
}

Bytes packFile(const Bytes& block, int width, int height, const Bytes& palette) {
  Bytes file = test::packedImageFile(static_cast<std::uint16_t>(width),
                                     static_cast<std::uint16_t>(height), block, palette);
  // A name in the uninterpreted header bytes.
  std::memcpy(file.data(), "bench picture", 13);
  return file;
}

CompressedPicture makeCompressedPicture(std::uint64_t seed, int width, int height, int level,
                                        int grain, double minRatio, double maxRatio) {
  CompressedPicture result;
  for (int attempt = 0;; ++attempt) {
    Random rng(seed);
    result.pixels = makePicture(rng, width, height, grain);
    result.block = test::zlibCompress(result.pixels, level);
    result.ratio =
        static_cast<double>(result.pixels.size()) / static_cast<double>(result.block.size());
    if ((result.ratio >= minRatio && result.ratio <= maxRatio) || attempt == 8) {
      return result;
    }
    grain =
        result.ratio > maxRatio ? std::min(255, grain + grain / 2 + 8) : std::max(1, grain * 2 / 3);
  }
}

}  // namespace talvor::bench
