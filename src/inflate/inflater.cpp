#include "inflate/inflater.h"

#include <zlib.h>

#ifdef TALVOR_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "common/errors.h"

namespace talvor {
namespace {

// zlib counts in uInt; no single call is given more than this.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
constexpr std::size_t kChunk = 32768;

[[noreturn]] void raise(int code) {
  if (code == Z_MEM_ERROR) {
    throw EOutOfMemory(kOutOfMemory);
  }
  throw EZCompressionError(inflateMessage(code));
}

// Owns an initialised inflation state.
class Inflation {
 public:
  Inflation() {
    std::memset(&stream_, 0, sizeof stream_);
    const int result = inflateInit(&stream_);
    if (result != Z_OK) {
      raise(result);
    }
  }
  ~Inflation() { inflateEnd(&stream_); }
  Inflation(const Inflation&) = delete;
  Inflation& operator=(const Inflation&) = delete;

  z_stream* operator->() noexcept { return &stream_; }
  z_stream* get() noexcept { return &stream_; }

  void end() {
    const int result = inflateEnd(&stream_);
    std::memset(&stream_, 0, sizeof stream_);
    checkInflateResult(result);
  }

 private:
  z_stream stream_;
};

// Output into a fixed buffer; what does not fit lands in a scratch area and
// is dropped.
class CappedSink {
 public:
  explicit CappedSink(std::span<std::uint8_t> out) : out_(out) {}
  std::span<std::uint8_t> space() noexcept {
    if (kept_ < out_.size()) {
      return out_.subspan(kept_);
    }
    return scratch_;
  }
  void commit(std::size_t n) noexcept {
    if (kept_ < out_.size()) {
      kept_ += n;
    }
  }
  std::size_t kept() const noexcept { return kept_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t kept_ = 0;
  std::uint8_t scratch_[kChunk];
};

// Output appended to a memory stream at its position through a buffer of
// one chunk.
class StreamSink {
 public:
  explicit StreamSink(MemoryStream& stream) : stream_(stream) {}
  std::span<std::uint8_t> space() noexcept { return buffer_; }
  void commit(std::size_t n) { stream_.write(buffer_, n); }

 private:
  MemoryStream& stream_;
  std::uint8_t buffer_[kChunk];
};

// The inflation loop shared by both entry points. The whole block is given to
// zlib at once (in pieces of at most kMaxChunk); output goes to the sink's
// space. Every pass of the loop either consumes input, produces output or
// ends, so no input, however damaged, keeps it going.
template <typename Sink>
void inflateInto(std::span<const std::uint8_t> block, Sink& sink) {
  if (block.empty()) {
    // zlib was never given any input.
    throw EZCompressionError(inflateMessage(Z_STREAM_ERROR));
  }
  Inflation zs;
  const std::uint8_t* next = block.data();
  std::size_t remaining = block.size();
  for (;;) {
    if (zs->avail_in == 0 && remaining > 0) {
      const std::size_t n = std::min(remaining, kMaxChunk);
      zs->next_in = const_cast<Bytef*>(next);
      zs->avail_in = static_cast<uInt>(n);
      next += n;
      remaining -= n;
    }
    const std::span<std::uint8_t> space = sink.space();
    const auto room = static_cast<uInt>(std::min(space.size(), kMaxChunk));
    zs->next_out = space.data();
    zs->avail_out = room;
    const uInt inBefore = zs->avail_in;
    // Once zlib holds all the input, Z_FINISH lets a stream that ends within
    // the room given complete without zlib keeping a copy of the last 32 KiB
    // in a window; a stream that does not end there simply goes on.
    const int result = inflate(zs.get(), remaining == 0 ? Z_FINISH : Z_NO_FLUSH);
    switch (result) {
      case Z_OK:
      case Z_STREAM_END:
        break;
      case Z_BUF_ERROR:
        // The stream did not end within this call (with Z_FINISH), or no
        // progress was possible; what that means is decided below.
        break;
      case Z_NEED_DICT:
        // No dictionary is ever supplied.
        raise(Z_STREAM_ERROR);
      default:
        raise(result);
    }
    const std::size_t produced = room - zs->avail_out;
    sink.commit(produced);
    if (result == Z_STREAM_END) {
      break;  // anything after the stream's end is ignored
    }
    const bool progress = produced > 0 || zs->avail_in != inBefore;
    if (zs->avail_in == 0 && remaining == 0 && (zs->avail_out > 0 || !progress)) {
      // All input used and zlib had room left: the stream was cut short.
      raise(Z_BUF_ERROR);
    }
    if (!progress && zs->avail_in > 0) {
      raise(Z_BUF_ERROR);  // cannot happen with room to write; never spin
    }
  }
  zs.end();
}

}  // namespace

const char* inflateMessage(int code) noexcept {
  switch (code) {
    case Z_NEED_DICT:
      return "need dictionary";
    case Z_STREAM_END:
      return "stream end";
    case Z_ERRNO:
      return "file error";
    case Z_STREAM_ERROR:
      return "stream error";
    case Z_DATA_ERROR:
      return "data error";
    case Z_MEM_ERROR:
      return "insufficient memory";
    case Z_BUF_ERROR:
      return "buffer error";
    case Z_VERSION_ERROR:
      return "incompatible version";
    default:
      return "";
  }
}

int checkInflateResult(int code) {
  if (code < 0) {
    throw EZCompressionError(inflateMessage(code));
  }
  return code;
}

std::size_t inflateBlockZlib(std::span<const std::uint8_t> block, std::span<std::uint8_t> out) {
  CappedSink sink(out);
  inflateInto(block, sink);
  return sink.kept();
}

#ifdef TALVOR_HAVE_LIBDEFLATE

namespace {

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

// The thread's libdeflate decompressor, made on first use and kept until the
// thread ends (for the program: one for the whole run); null when it cannot
// be had, which leaves the block to zlib.
libdeflate_decompressor* decompressor() noexcept {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> instance;
  if (!instance) {
    instance.reset(libdeflate_alloc_decompressor());
  }
  return instance.get();
}

// Inflates the whole stream into `out` in one call. libdeflate checks the
// header, every block and the Adler-32 trailer, ignores what follows the
// stream, and answers success only for a complete, intact stream whose
// content fits `out` (a shorter content is fine: `kept` says how much).
bool inflateWithLibdeflate(std::span<const std::uint8_t> block, std::span<std::uint8_t> out,
                           std::size_t& kept) noexcept {
  libdeflate_decompressor* d = decompressor();
  if (d == nullptr || block.empty()) {
    return false;
  }
  std::uint8_t none = 0;  // a valid address for an empty image
  std::size_t consumed = 0;
  std::size_t produced = 0;
  const libdeflate_result result =
      libdeflate_zlib_decompress_ex(d, block.data(), block.size(), out.empty() ? &none : out.data(),
                                    out.size(), &consumed, &produced);
  if (result != LIBDEFLATE_SUCCESS) {
    return false;
  }
  kept = produced;
  return true;
}

}  // namespace

bool hasFastInflatePath() noexcept {
  return true;
}

std::size_t inflateBlock(std::span<const std::uint8_t> block, std::span<std::uint8_t> out) {
  // Any other answer (damaged or cut-short data, a dictionary, content longer
  // than `out`) goes to zlib, which gives the result or the failure that a
  // zlib-only build gives.
  std::size_t kept = 0;
  if (inflateWithLibdeflate(block, out, kept)) {
    return kept;
  }
  return inflateBlockZlib(block, out);
}

#else

bool hasFastInflatePath() noexcept {
  return false;
}

std::size_t inflateBlock(std::span<const std::uint8_t> block, std::span<std::uint8_t> out) {
  return inflateBlockZlib(block, out);
}

#endif

void inflateStream(MemoryStream& source, MemoryStream& destination) {
  const std::span<const std::uint8_t> all = source.bytes();
  const std::int64_t position = source.position();
  std::span<const std::uint8_t> block;
  if (position >= 0 && static_cast<std::uint64_t>(position) < all.size()) {
    block = all.subspan(static_cast<std::size_t>(position));
  }
  source.seek(static_cast<std::int64_t>(all.size()));
  StreamSink sink(destination);
  inflateInto(block, sink);
}

}  // namespace talvor
