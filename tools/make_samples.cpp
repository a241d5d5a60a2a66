// Writes the small packed images bundled in samples/.
//
//   make_samples <directory>
//
// Each sample is a 48-byte header, a zlib stream of width × height palette
// indices (top row first) and a 768-byte palette. The output is the same on
// every run, so the committed samples can be checked against it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "support/packed_image_writer.h"
#include "support/zlib_streams.h"

namespace {

using talvor::test::Bytes;

// A sample file: its pixels at zlib's best compression, then `palette`.
Bytes pack(std::uint16_t width, std::uint16_t height, const Bytes& pixels, const Bytes& palette,
           std::uint32_t mark) {
  return talvor::test::packedImageFile(width, height, talvor::test::zlibCompress(pixels, 9),
                                       palette, {.packMark = mark});
}

// A warm ramp for indices 0-127 and a cool one for 128-255.
Bytes palette() {
  Bytes p(768);
  for (int i = 0; i < 256; ++i) {
    const int t = (i % 128) * 2;
    const auto idx = static_cast<std::size_t>(i) * 3;
    if (i < 128) {
      p[idx] = static_cast<std::uint8_t>(t);
      p[idx + 1] = static_cast<std::uint8_t>(t * 3 / 4);
      p[idx + 2] = static_cast<std::uint8_t>(t / 3);
    } else {
      p[idx] = static_cast<std::uint8_t>(t / 4);
      p[idx + 1] = static_cast<std::uint8_t>(t * 2 / 3);
      p[idx + 2] = static_cast<std::uint8_t>(t);
    }
  }
  return p;
}

template <typename Pixel>
Bytes image(int width, int height, Pixel pixel) {
  Bytes pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels.push_back(static_cast<std::uint8_t>(pixel(x, y)));
    }
  }
  return pixels;
}

bool save(const std::string& path, const Bytes& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_samples <directory>\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  const Bytes pal = palette();

  // A sunset: horizontal bands of the warm ramp with a cool disc.
  const Bytes sunset = image(96, 64, [](int x, int y) {
    const int dx = x - 60, dy = y - 40;
    if (dx * dx + dy * dy < 14 * 14) {
      return 127 - (dx * dx + dy * dy) / 4;
    }
    return 128 + (y * 2 / 8) * 8;
  });
  // A checker of tiles with a border, 50 pixels wide (rows padded by 2).
  const Bytes tiles = image(50, 30, [](int x, int y) {
    if (x == 0 || y == 0 || x == 49 || y == 29) {
      return 0;
    }
    return ((x / 5 + y / 5) % 2) ? 100 : 200;
  });
  // A tiny 7 × 5 diagonal, rows padded by 1.
  const Bytes tiny = image(7, 5, [](int x, int y) { return x == y ? 255 : 64; });

  bool ok = save(dir + "sunset.img", pack(96, 64, sunset, pal, 1)) &&
            save(dir + "tiles.img", pack(50, 30, tiles, pal, 1)) &&
            save(dir + "tiny.img", pack(7, 5, tiny, pal, 1)) &&
            // Its pack mark is 0, so the converter rejects it as not packed.
            save(dir + "unpacked.img", pack(7, 5, tiny, pal, 0));
  return ok ? 0 : 1;
} catch (const std::exception& e) {
  std::fprintf(stderr, "make_samples: %s\n", e.what());
  return 1;
}
