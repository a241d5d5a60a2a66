#include "support/fixtures.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace talvor::test {

Bytes patternPixels(std::uint16_t width, std::uint16_t height, std::uint64_t seed) {
  Bytes pixels(std::size_t{width} * height);
  Random random(seed);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const std::size_t y = width == 0 ? 0 : i / width;
    // Mostly smooth, with some noise, so the streams are neither trivial nor
    // incompressible.
    pixels[i] = static_cast<std::uint8_t>((random.next() >> 60) + y * 3 + (i % (width + 1u)));
  }
  return pixels;
}

Bytes compressibleBytes(std::size_t size, std::uint64_t seed) {
  Bytes data(size);
  Random random(seed);
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t band = (i / 97) % 4;
    data[i] = band == 0   ? random.byte()
              : band == 1 ? static_cast<std::uint8_t>(i / 13)
              : band == 2 ? data[i >= 300 ? i - 300 : 0]
                          : std::uint8_t{7};
  }
  return data;
}

Bytes testPalette() {
  Bytes palette(768);
  for (std::size_t i = 0; i < 256; ++i) {
    palette[i * 3] = static_cast<std::uint8_t>(i);
    palette[i * 3 + 1] = static_cast<std::uint8_t>(255 - i);
    palette[i * 3 + 2] = static_cast<std::uint8_t>(i * 7);
  }
  return palette;
}

Bytes packImage(std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> pixels,
                const PackOptions& options) {
  return packedImageFile(width, height, options.block ? *options.block : zlibCompress(pixels),
                         options.palette ? *options.palette : testPalette(), options);
}

Bytes expectedBmp(std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> pixels,
                  std::span<const std::uint8_t> palette) {
  const std::size_t stride = (width + 3u) / 4u * 4u;
  Bytes bmp(1078 + stride * height, 0);
  bmp[0] = 'B';
  bmp[1] = 'M';
  putLe(bmp, 2, static_cast<std::uint32_t>(bmp.size()), 4);
  putLe(bmp, 10, 1078, 4);
  putLe(bmp, 14, 40, 4);
  putLe(bmp, 18, width, 4);
  putLe(bmp, 22, height, 4);
  putLe(bmp, 26, 1, 2);
  putLe(bmp, 28, 8, 2);
  putLe(bmp, 38, 3790, 4);
  putLe(bmp, 42, 3790, 4);
  for (std::size_t i = 0; i < 256; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t from = i * 3 + c;
      bmp[54 + i * 4 + (2 - c)] = from < palette.size() ? palette[from] : 0;
    }
  }
  for (std::size_t row = 0; row < height; ++row) {
    const std::size_t sourceRow = height - 1 - row;
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t from = sourceRow * width + x;
      bmp[1078 + row * stride + x] = from < pixels.size() ? pixels[from] : 0;
    }
  }
  return bmp;
}

Bytes writePatternImage(const std::string& path, std::uint16_t width, std::uint16_t height,
                        std::uint64_t seed) {
  const Bytes pixels = patternPixels(width, height, seed);
  writeFile(path, packImage(width, height, pixels));
  return expectedBmp(width, height, pixels, testPalette());
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, std::span<const std::uint8_t> data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

void writeFile(const std::string& path, const std::string& text) {
  writeFile(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path), ec);
}

}  // namespace talvor::test
