// Writes the seed corpus of the conversion fuzzer.
//
//   make_seeds <directory>
//
// Small packed image files, valid ones and damaged ones, each named after
// what it exercises: valid-*.img convert, wrong-*.img fail the acceptance
// rule, bad-*.img are accepted but their block does not inflate. The output
// is the same on every run, so the committed seeds can be checked against it.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "support/packed_image_writer.h"
#include "support/zlib_streams.h"

namespace {

using talvor::test::Bytes;
using talvor::test::zlibCompress;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "make_seeds: %s\n", what);
  std::exit(1);
}

// A stream of several deflate blocks: each piece of `data` ends one with a
// full flush, which also byte-aligns it with an empty stored block.
Bytes compressedInPieces(const Bytes& data, std::size_t piece) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit(&zs, 6) != Z_OK) {
    die("deflateInit failed");
  }
  Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64 * (data.size() / piece + 1));
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const std::size_t n = std::min(piece, data.size() - at);
    zs.next_in = const_cast<Bytef*>(data.data() + at);
    zs.avail_in = static_cast<uInt>(n);
    if (deflate(&zs, at + n < data.size() ? Z_FULL_FLUSH : Z_FINISH) < 0) {
      die("deflate failed");
    }
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Bytes pixels(int width, int height) {
  Bytes p;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      p.push_back(static_cast<std::uint8_t>((x * 7 + y * 13 + (x * y) % 5) & 0xff));
    }
  }
  return p;
}

Bytes palette() {
  Bytes p(768);
  for (std::size_t i = 0; i < p.size(); ++i) {
    p[i] = static_cast<std::uint8_t>(i * 5 + 1);
  }
  return p;
}

// Header, block, the seeds' palette.
Bytes file(std::uint16_t width, std::uint16_t height, const Bytes& block,
           const talvor::test::PackedImageOptions& options = {}) {
  return talvor::test::packedImageFile(width, height, block, palette(), options);
}

// packedSize of a file whose block is `block`, plus `adjust`.
std::int32_t sizeOf(const Bytes& block, std::int32_t adjust) {
  return static_cast<std::int32_t>(block.size()) + adjust;
}

Bytes cut(Bytes b, std::size_t length) {
  b.resize(length);
  return b;
}

void save(const std::string& dir, const std::string& name, const Bytes& data) {
  const std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  if (std::fclose(f) != 0 || !ok) {
    die("write failed");
  }
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const Bytes p7x5 = pixels(7, 5);
  const Bytes z7x5 = zlibCompress(p7x5, 9);

  // Accepted and converted.
  save(dir, "valid-1x1.img", file(1, 1, zlibCompress(pixels(1, 1), 6)));
  save(dir, "valid-7x5.img", file(7, 5, z7x5));
  save(dir, "valid-5x2.img", file(5, 2, zlibCompress(pixels(5, 2), 6)));
  save(dir, "valid-0x0.img", file(0, 0, zlibCompress({}, 6)));
  save(dir, "valid-0x3.img", file(0, 3, zlibCompress(pixels(4, 1), 6)));
  save(dir, "valid-6x0.img", file(6, 0, zlibCompress(pixels(6, 1), 6)));
  save(dir, "valid-stored-8x4.img", file(8, 4, zlibCompress(pixels(8, 4), 0)));
  save(dir, "valid-fixed-12x6.img", file(12, 6, zlibCompress(pixels(12, 6), 1)));
  save(dir, "valid-dynamic-40x24.img", file(40, 24, zlibCompress(pixels(40, 24), 9)));
  save(dir, "valid-pieces-16x8.img", file(16, 8, compressedInPieces(pixels(16, 8), 40)));
  save(dir, "valid-short-data-8x8.img", file(8, 8, zlibCompress(pixels(4, 5), 6)));
  save(dir, "valid-long-data-4x4.img", file(4, 4, zlibCompress(pixels(8, 5), 6)));
  save(dir, "valid-zeros-64x64.img", file(64, 64, zlibCompress(Bytes(64 * 64, 0), 9)));
  save(dir, "valid-empty-data-300x200.img", file(300, 200, zlibCompress({}, 6)));
  // A BMP of more than 512 KiB, which is written in more than one piece.
  save(dir, "valid-pieces-out-1000x600.img", file(1000, 600, zlibCompress(pixels(1000, 3), 9)));
  {
    Bytes trailing = z7x5;
    trailing.insert(trailing.end(), {0xde, 0xad, 0xbe, 0xef, 0x00});
    save(dir, "valid-trailing-bytes-7x5.img", file(7, 5, trailing));
  }

  // Not accepted: "  - Wrong format".
  save(dir, "wrong-pack-mark-0.img", file(7, 5, z7x5, {.packMark = 0}));
  save(dir, "wrong-size-plus-1.img", file(7, 5, z7x5, {.packedSize = sizeOf(z7x5, 1)}));
  save(dir, "wrong-size-minus-1.img", file(7, 5, z7x5, {.packedSize = sizeOf(z7x5, -1)}));
  save(dir, "wrong-empty.img", {});
  save(dir, "wrong-47-bytes.img", cut(file(7, 5, z7x5), 47));
  save(dir, "wrong-header-only.img", cut(file(7, 5, z7x5), 48));
  save(dir, "wrong-cut-palette.img", cut(file(7, 5, z7x5), 48 + z7x5.size() + 700));

  // Accepted, but the block does not inflate.
  {
    // 816 bytes with packedSize 0: an empty block.
    save(dir, "bad-empty-block.img", file(7, 5, {}));
    // 500 bytes with packedSize -316: a file shorter than header and palette.
    save(dir, "bad-negative-size.img", cut(file(7, 5, {}, {.packedSize = -316}), 500));
  }
  save(dir, "bad-cut-block.img", file(7, 5, cut(z7x5, z7x5.size() / 2)));
  save(dir, "bad-cut-in-adler.img", file(7, 5, cut(z7x5, z7x5.size() - 2)));
  save(dir, "bad-one-byte-block.img", file(7, 5, cut(z7x5, 1)));
  {
    Bytes b = z7x5;
    b.back() ^= 0x01;
    save(dir, "bad-adler.img", file(7, 5, b));
  }
  {
    Bytes b = z7x5;
    b[0] = 0x00;
    save(dir, "bad-header-method.img", file(7, 5, b));
  }
  {
    Bytes b = z7x5;
    b[1] ^= 0x01;
    save(dir, "bad-header-check.img", file(7, 5, b));
  }
  {
    // A final block of the reserved type 3.
    save(dir, "bad-block-type.img", file(7, 5, Bytes{0x78, 0x9c, 0x07, 0x00}));
  }
  {
    // A stored block whose length and its complement disagree.
    save(dir, "bad-stored-length.img",
         file(4, 1, Bytes{0x78, 0x01, 0x01, 0x04, 0x00, 0x00, 0x00, 1, 2, 3, 4}));
  }
  {
    // A fixed-code block whose first code is a match with nothing before it.
    save(dir, "bad-distance-too-far.img",
         file(4, 4, Bytes{0x78, 0x9c, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}));
  }
  const Bytes dict = talvor::test::dictionaryStream(p7x5, "seed dictionary");
  save(dir, "bad-dictionary.img", file(7, 5, dict));
  save(dir, "bad-dictionary-cut.img", file(7, 5, cut(dict, 4)));
  return 0;
} catch (const std::exception& e) {
  die(e.what());
}
