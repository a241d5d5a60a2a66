// Writes a benchmark corpus of packed images.
//
//   bench_corpus small|large <directory> [seed]
//
//   small  2000 files, half 128 × 128 and half 256 × 256
//   large  eight 4096 × 4096 files and one 8192 × 8192
//
// The pictures imitate game textures (see picture.h). The grain is drawn per
// file and then nudged until the file compresses 2 to 6 times; each file is
// deflated at zlib level 6 or 9. Everything follows from the seed, so the same
// command always writes the same bytes. Prints the compression range reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "picture.h"

namespace {

using talvor::bench::Bytes;

void save(const std::string& path, const Bytes& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "bench_corpus: cannot create %s\n", path.c_str());
    std::exit(1);
  }
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  if (std::fclose(f) != 0 || !ok) {
    std::fprintf(stderr, "bench_corpus: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

int usage() {
  std::fprintf(stderr, "usage: bench_corpus small|large <directory> [seed]\n");
  return 2;
}

struct Job {
  int width;
  int height;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return usage();
  }
  const std::string kind = argv[1];
  std::string dir = argv[2];
  if (!dir.empty() && dir.back() != '/') {
    dir += '/';
  }
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20261216u;

  std::vector<Job> jobs;
  std::string prefix;
  if (kind == "small") {
    prefix = "s";
    for (int i = 0; i < 2000; ++i) {
      jobs.push_back(i % 2 == 0 ? Job{128, 128} : Job{256, 256});
    }
  } else if (kind == "large") {
    prefix = "l";
    for (int i = 0; i < 8; ++i) {
      jobs.push_back({4096, 4096});
    }
    jobs.push_back({8192, 8192});
  } else {
    return usage();
  }

  talvor::bench::Random rng(seed ^ (kind == "small" ? 0x5A11ull : 0x1A96Eull));
  double minRatio = 1e9;
  double maxRatio = 0;
  std::uint64_t rawTotal = 0;
  std::uint64_t packedTotal = 0;
  std::size_t atLevel9 = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    const std::uint64_t pictureSeed = rng.next();
    const int grain = job.width > 1024 ? rng.range(24, 160) : rng.range(16, 96);
    const int level = rng.range(0, 1) != 0 ? 9 : 6;
    atLevel9 += level == 9 ? 1 : 0;
    const talvor::bench::CompressedPicture pic = talvor::bench::makeCompressedPicture(
        pictureSeed, job.width, job.height, level, grain, 2.05, 5.95);
    minRatio = std::min(minRatio, pic.ratio);
    maxRatio = std::max(maxRatio, pic.ratio);
    rawTotal += pic.pixels.size();
    packedTotal += pic.block.size();
    char name[32];
    std::snprintf(name, sizeof name, "%s%04zu.img", prefix.c_str(), i);
    save(dir + name, talvor::bench::packFile(pic.block, job.width, job.height,
                                             talvor::bench::makePalette(rng)));
  }
  std::printf(
      "%s: %zu files in %s, %.1f MiB of pixels, %.1f MiB packed; compression %.2fx to %.2fx "
      "(overall %.2fx); %zu at zlib level 9, %zu at level 6\n",
      kind.c_str(), jobs.size(), dir.c_str(), static_cast<double>(rawTotal) / 1048576.0,
      static_cast<double>(packedTotal) / 1048576.0, minRatio, maxRatio,
      static_cast<double>(rawTotal) / static_cast<double>(packedTotal), atLevel9,
      jobs.size() - atLevel9);
  return 0;
}
