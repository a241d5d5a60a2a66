// Microbenchmarks of the conversion in memory and of the inflater alone, in
// bytes of output per second.
//
//   bench_micro [--benchmark_filter=...]
//
// The pictures are the corpus generator's kind, compressing about 3.5 times
// at zlib level 6.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <utility>

#include "common/byte_sink.h"
#include "convert/convert.h"
#include "inflate/inflater.h"
#include "picture.h"
#include "support/in_memory.h"
#include "support/zlib_streams.h"

namespace {

using talvor::bench::Bytes;

struct Sample {
  int side = 0;
  Bytes pixels;
  Bytes block;
  Bytes file;
};

const Sample& sample(int side) {
  static std::map<int, Sample> samples;
  Sample& s = samples[side];
  if (s.side == 0) {
    const talvor::bench::CompressedPicture pic = talvor::bench::makeCompressedPicture(
        0xBE7C4u + static_cast<unsigned>(side), side, side, 6, side > 1024 ? 80 : 48, 3.2, 3.8);
    talvor::bench::Random rng(7);
    s.side = side;
    s.pixels = pic.pixels;
    s.block = pic.block;
    s.file = talvor::bench::packFile(pic.block, side, side, talvor::bench::makePalette(rng));
  }
  return s;
}

// Output into one buffer allocated up front: each piece copied once, as a
// file takes them.
class BufferSink final : public talvor::ByteSink {
 public:
  explicit BufferSink(std::size_t capacity) : buffer_(capacity) {}
  void write(const void* data, std::size_t count) override {
    std::memcpy(buffer_.data() + used_, data, count);
    used_ += count;
  }
  void writePieces(std::span<const talvor::ConstBytes> pieces) override {
    for (const talvor::ConstBytes& piece : pieces) {
      write(piece.data(), piece.size());
    }
  }
  void reset() noexcept { used_ = 0; }
  std::size_t used() const noexcept { return used_; }

 private:
  Bytes buffer_;
  std::size_t used_ = 0;
};

void convertInMemory(benchmark::State& state) {
  const Sample& s = sample(static_cast<int>(state.range(0)));
  const std::size_t bmpSize = 1078 + s.pixels.size();  // sides are multiples of 4
  BufferSink sink(bmpSize);
  talvor::test::MemoryConverter converter;
  for (auto _ : state) {
    sink.reset();
    const bool converted = converter.convert(s.file, sink);
    benchmark::DoNotOptimize(converted);
  }
  if (sink.used() != bmpSize) {
    state.SkipWithError("unexpected BMP size");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bmpSize));
  state.SetLabel(TALVOR_BENCH_FAST_INFLATE ? "libdeflate" : "zlib");
}

// Inflates the sample's block into its image, on the fast path or with
// zlib alone, and checks the image once done.
template <bool kZlibOnly>
void inflateSample(benchmark::State& state, const Sample& s) {
  Bytes out(s.pixels.size());
  talvor::Inflater inflater;
  for (auto _ : state) {
    const std::size_t kept =
        kZlibOnly ? inflater.inflateWithZlib(s.block, out) : inflater.inflate(s.block, out);
    benchmark::DoNotOptimize(kept);
    benchmark::ClobberMemory();
  }
  if (out != s.pixels) {
    state.SkipWithError("inflated bytes differ");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.pixels.size()));
}

// A block whose content is `times` copies of the picture: the image holds
// the first copy, the rest is inflated and dropped.
const Sample& overlongSample(int side, int times) {
  static std::map<std::pair<int, int>, Sample> samples;
  Sample& s = samples[{side, times}];
  if (s.side == 0) {
    const Sample& picture = sample(side);
    Bytes content;
    for (int i = 0; i < times; ++i) {
      content.insert(content.end(), picture.pixels.begin(), picture.pixels.end());
    }
    s.side = side;
    s.pixels = picture.pixels;
    s.block = talvor::test::zlibCompress(content, 6);
  }
  return s;
}

template <bool kZlibOnly>
void inflateOnly(benchmark::State& state) {
  inflateSample<kZlibOnly>(state, sample(static_cast<int>(state.range(0))));
}

template <bool kZlibOnly>
void inflateOverlong(benchmark::State& state) {
  inflateSample<kZlibOnly>(
      state, overlongSample(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
}

// zlib used as plainly as possible: one state, reset per block, one call.
void rawZlib(benchmark::State& state) {
  const Sample& s = sample(static_cast<int>(state.range(0)));
  Bytes out(s.pixels.size());
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  inflateInit(&zs);
  for (auto _ : state) {
    inflateReset(&zs);
    zs.next_in = const_cast<Bytef*>(s.block.data());
    zs.avail_in = static_cast<uInt>(s.block.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&zs, Z_FINISH);
    benchmark::DoNotOptimize(result);
    benchmark::ClobberMemory();
  }
  inflateEnd(&zs);
  if (out != s.pixels) {
    state.SkipWithError("inflated bytes differ");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.pixels.size()));
}

}  // namespace

BENCHMARK(convertInMemory)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(inflateOnly<false>)->Name("inflate")->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(inflateOnly<true>)
    ->Name("inflateWithZlib")
    ->Arg(256)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond);
// Content of 2 and 10 times what the image holds, sides 1024 and 4096 (named
// so that --benchmark_filter=inflate leaves them out).
BENCHMARK(inflateOverlong<false>)
    ->Name("overlong")
    ->Args({1024, 2})
    ->Args({1024, 10})
    ->Args({4096, 2})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(inflateOverlong<true>)
    ->Name("overlongWithZlib")
    ->Args({1024, 2})
    ->Args({1024, 10})
    ->Args({4096, 2})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(rawZlib)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
