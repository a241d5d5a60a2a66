#include "inflate/inflater.h"

#include <zlib.h>

#ifdef TALVOR_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cstring>

#include "common/errors.h"

namespace talvor {
namespace {

// zlib counts in uInt; no single call is given more than this.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
[[noreturn]] void raiseZlibError(int code) {
  if (code == Z_MEM_ERROR) {
    throw outOfMemory();
  }
  throw EZCompressionError(inflateMessage(code));
}

}  // namespace

InflateStep nextInflateStep(const InflatePass& pass) noexcept {
  if (pass.streamEnded) {
    return InflateStep::kDone;  // anything after the stream's end is ignored
  }
  if (!pass.progress) {
    return InflateStep::kStuck;
  }
  if (!pass.inputLeft && pass.roomLeft) {
    return InflateStep::kCutShort;  // all input used and zlib had room left
  }
  return InflateStep::kContinue;
}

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

// An initialised zlib inflation state, reset for each block.
struct Inflater::ZlibState {
  ZlibState() {
    std::memset(&stream, 0, sizeof stream);
    const int result = inflateInit(&stream);
    if (result != Z_OK) {
      raiseZlibError(result);
    }
  }
  ~ZlibState() { inflateEnd(&stream); }
  ZlibState(const ZlibState&) = delete;
  ZlibState& operator=(const ZlibState&) = delete;

  z_stream stream;
  // Room for the part of the content that does not fit the caller's
  // buffer, which is inflated (so that damage in it is found) and dropped.
  std::uint8_t scratch[kScratchSize];
};

namespace {

// A block held whole in memory, handed to zlib in pieces of at most
// kMaxChunk.
class SpanSource final : public BlockSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> block) : left_(block) {}
  std::span<const std::uint8_t> next() override {
    const std::span<const std::uint8_t> piece = left_.first(std::min(left_.size(), kMaxChunk));
    left_ = left_.subspan(piece.size());
    return piece;
  }
  bool more() const noexcept override { return !left_.empty(); }

 private:
  std::span<const std::uint8_t> left_;
};

// Content kept in a buffer of a fixed size; what does not fit goes to the
// scratch area and is dropped.
class CappedSink final : public ContentSink {
 public:
  CappedSink(std::span<std::uint8_t> out, std::span<std::uint8_t> scratch)
      : out_(out), scratch_(scratch) {}
  std::span<std::uint8_t> space() override {
    return kept_ < out_.size() ? out_.subspan(kept_) : scratch_;
  }
  void commit(std::size_t count) override {
    if (kept_ < out_.size()) {
      kept_ += count;
    }
  }
  std::size_t kept() const noexcept { return kept_; }

 private:
  std::span<std::uint8_t> out_;
  std::span<std::uint8_t> scratch_;
  std::size_t kept_ = 0;
};

}  // namespace

std::span<std::uint8_t> Inflater::scratch() {
  prepareZlib();
  return zlib_->scratch;
}

void Inflater::prepareZlib() {
  if (!zlib_) {
    zlib_ = std::make_unique<ZlibState>();
  }
}

std::size_t Inflater::inflateWithZlib(std::span<const std::uint8_t> block,
                                      std::span<std::uint8_t> out) {
  SpanSource source(block);
  CappedSink sink(out, scratch());
  inflateWithZlib(source, sink);
  return sink.kept();
}

void Inflater::inflateWithZlib(BlockSource& source, ContentSink& sink) {
  std::span<const std::uint8_t> first = source.next();
  if (first.empty() && !source.more()) {
    // zlib was never given any input.
    throw EZCompressionError(inflateMessage(Z_STREAM_ERROR));
  }
  prepareZlib();
  if (const int reset = inflateReset(&zlib_->stream); reset != Z_OK) {
    raiseZlibError(reset);
  }
  z_stream& zs = zlib_->stream;
  zs.next_in = const_cast<Bytef*>(first.data());
  zs.avail_in = static_cast<uInt>(first.size());
  // Every pass either consumes input, produces output or ends, so no input,
  // however damaged, keeps the loop going.
  for (;;) {
    if (zs.avail_in == 0 && source.more()) {
      const std::span<const std::uint8_t> piece = source.next();
      zs.next_in = const_cast<Bytef*>(piece.data());
      zs.avail_in = static_cast<uInt>(piece.size());
    }
    const std::span<std::uint8_t> space = sink.space();
    const auto room = static_cast<uInt>(std::min(space.size(), kMaxChunk));
    zs.next_out = space.data();
    zs.avail_out = room;
    const uInt inBefore = zs.avail_in;
    const bool lastInput = !source.more();
    // Once zlib holds all the input, Z_FINISH lets a stream that ends within
    // the room given complete without zlib keeping a copy of the last 32 KiB
    // in a window; a stream that does not end there simply goes on.
    const int result = ::inflate(&zs, lastInput ? Z_FINISH : Z_NO_FLUSH);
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
        raiseZlibError(Z_STREAM_ERROR);
      default:
        raiseZlibError(result);
    }
    const std::size_t produced = room - zs.avail_out;
    sink.commit(produced);
    const InflatePass pass{result == Z_STREAM_END, zs.avail_in > 0 || source.more(),
                           zs.avail_out > 0, produced > 0 || zs.avail_in != inBefore};
    switch (nextInflateStep(pass)) {
      case InflateStep::kContinue:
        continue;
      case InflateStep::kDone:
        // Nothing of the block may stay behind with zlib: the next block's
        // reset keeps the input pointer.
        zs.next_in = nullptr;
        zs.avail_in = 0;
        return;
      case InflateStep::kCutShort:
      case InflateStep::kStuck:
        raiseZlibError(Z_BUF_ERROR);
    }
  }
}

#ifdef TALVOR_HAVE_LIBDEFLATE

// libdeflate's decompressor; null when it could not be had, which leaves
// every block to zlib.
struct Inflater::FastPath {
  FastPath() : decompressor(libdeflate_alloc_decompressor()) {}
  ~FastPath() { libdeflate_free_decompressor(decompressor); }
  FastPath(const FastPath&) = delete;
  FastPath& operator=(const FastPath&) = delete;

  libdeflate_decompressor* decompressor;
};

std::size_t Inflater::inflate(std::span<const std::uint8_t> block, std::span<std::uint8_t> out) {
  if (!fast_) {
    fast_ = std::make_unique<FastPath>();
  }
  // libdeflate checks the header, every block and the Adler-32 trailer,
  // ignores what follows the stream, and answers success only for a
  // complete, intact stream whose content fits `out` (a shorter content is
  // fine). Any other answer (damaged or cut-short data, a dictionary,
  // content longer than `out`), and a decompressor that could not be had,
  // leave the block to zlib, which gives the result or the failure that a
  // zlib-only build gives.
  if (fast_->decompressor != nullptr && !block.empty()) {
    std::uint8_t none = 0;  // a valid address for an empty image
    std::size_t consumed = 0;
    std::size_t produced = 0;
    const libdeflate_result result = libdeflate_zlib_decompress_ex(
        fast_->decompressor, block.data(), block.size(), out.empty() ? &none : out.data(),
        out.size(), &consumed, &produced);
    if (result == LIBDEFLATE_SUCCESS) {
      return produced;
    }
  }
  return inflateWithZlib(block, out);
}

#else

struct Inflater::FastPath {};

std::size_t Inflater::inflate(std::span<const std::uint8_t> block, std::span<std::uint8_t> out) {
  return inflateWithZlib(block, out);
}

#endif

// Here both states are complete types.
Inflater::Inflater() = default;
Inflater::~Inflater() = default;

}  // namespace talvor
