#include "inflate/inflater.h"

#include <zlib.h>

#ifdef TALVOR_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cstring>

#include "common/errors.h"
#include "inflate/adler32.h"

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
  // zlib still reads the stream's Adler-32 trailer, but leaves the checking
  // to this loop, which sums the content faster than zlib's own loop does.
  if (const int reset = inflateReset(&zlib_->stream); reset != Z_OK) {
    raiseZlibError(reset);
  }
  if (const int unchecked = inflateValidate(&zlib_->stream, 0); unchecked != Z_OK) {
    raiseZlibError(unchecked);
  }
  z_stream& zs = zlib_->stream;
  std::uint32_t adler = kAdler32Start;
  // The last four bytes that zlib consumed: at the stream's end, its
  // trailer, the Adler-32 of the content (most significant byte first).
  std::uint32_t lastFour = 0;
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
    adler = adler32Update(adler, space.first(produced));
    const uInt consumed = inBefore - zs.avail_in;
    for (const Bytef* p = zs.next_in - std::min<uInt>(consumed, 4); p != zs.next_in; ++p) {
      lastFour = (lastFour << 8) | *p;
    }
    if (result == Z_STREAM_END && adler != lastFour) {
      raiseZlibError(Z_DATA_ERROR);  // what zlib says of a wrong check value
    }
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

namespace {

// A deflate stream's bits, first bit lowest, read from a block in memory;
// past its end come zeros.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes)
      : next_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  // The next `count` bits (at most 16), left in place.
  std::uint32_t peek(int count) noexcept {
    while (held_ < count) {
      const std::uint32_t byte = next_ != end_ ? *next_++ : 0u;
      bits_ |= byte << held_;
      held_ += 8;
    }
    return bits_ & ((1u << count) - 1u);
  }
  void drop(int count) noexcept {
    bits_ >>= count;
    held_ -= count;
  }
  std::uint32_t take(int count) noexcept {
    const std::uint32_t value = peek(count);
    drop(count);
    return value;
  }

 private:
  const std::uint8_t* next_;
  const std::uint8_t* end_;
  std::uint32_t bits_ = 0;  // never more than 23 bits held
  int held_ = 0;
};

}  // namespace

bool firstBlockHeaderNeedsZlib(std::span<const std::uint8_t> block) noexcept {
  BitReader in(block.subspan(std::min<std::size_t>(block.size(), 2)));
  if (in.take(3) >> 1 != 2) {
    return false;  // stored or fixed codes, or the reserved type: nothing to read
  }
  const int litlenCount = 257 + static_cast<int>(in.take(5));
  const int distanceCount = 1 + static_cast<int>(in.take(5));
  const int lengthCodeCount = 4 + static_cast<int>(in.take(4));
  if (litlenCount > 286 || distanceCount > 30) {
    return true;
  }

  // The code-length code: up to 19 lengths of 3 bits, in this order.
  static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::uint8_t lengths[19] = {};
  int perLength[8] = {};
  for (int i = 0; i < lengthCodeCount; ++i) {
    const auto length = static_cast<std::uint8_t>(in.take(3));
    lengths[kOrder[i]] = length;
    ++perLength[length];
  }
  // zlib takes only a complete code here (an empty one ends in "data error"
  // too); a complete one fills the table below.
  int space = 0;
  for (int length = 1; length <= 7; ++length) {
    space += perLength[length] << (7 - length);
  }
  if (space != 1 << 7) {
    return true;
  }
  // Its canonical codes, looked up by the next 7 bits of the stream; a code
  // goes first bit first, so the lookup takes its bits reversed.
  struct Entry {
    std::uint8_t symbol;
    std::uint8_t length;
  };
  Entry table[1 << 7] = {};
  int nextCode[8] = {};
  for (int length = 1, code = 0; length <= 7; ++length) {
    code = (code + (length > 1 ? perLength[length - 1] : 0)) << 1;
    nextCode[length] = code;
  }
  for (std::uint8_t symbol = 0; symbol < 19; ++symbol) {
    const int length = lengths[symbol];
    if (length == 0) {
      continue;
    }
    const int code = nextCode[length]++;
    int reversed = 0;
    for (int bit = 0; bit < length; ++bit) {
      reversed |= ((code >> bit) & 1) << (length - 1 - bit);
    }
    for (int index = reversed; index < 1 << 7; index += 1 << length) {
      table[index] = {symbol, static_cast<std::uint8_t>(length)};
    }
  }

  // The literal/length and distance code lengths, one sequence. Only what
  // zlib checks as it reads them is kept: the last length, and how many
  // literal/length codes there are and of what length.
  const int total = litlenCount + distanceCount;
  int have = 0;
  int previous = 0;
  int litlenCodes = 0;
  int litlenLength = 0;
  while (have < total) {
    const Entry e = table[in.peek(7)];
    in.drop(e.length);
    int value = 0;
    int repeat = 1;
    if (e.symbol < 16) {
      value = e.symbol;
    } else if (e.symbol == 16) {
      if (have == 0) {
        return true;  // nothing to repeat
      }
      value = previous;
      repeat = 3 + static_cast<int>(in.take(2));
    } else if (e.symbol == 17) {
      repeat = 3 + static_cast<int>(in.take(3));
    } else {
      repeat = 11 + static_cast<int>(in.take(7));
    }
    if (repeat > total - have) {
      return true;  // past the declared codes
    }
    if (value != 0 && have < litlenCount) {
      litlenCodes += std::min(repeat, litlenCount - have);
      litlenLength = value;
    }
    previous = value;
    have += repeat;
  }
  // A single literal/length code of one bit (the end of block; without it
  // zlib fails anyway): libdeflate takes the unused code 1 for it too, zlib
  // only 0.
  return litlenCodes == 1 && litlenLength == 1;
}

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
  // A block whose first header libdeflate would read where zlib stops
  // (firstBlockHeaderNeedsZlib) goes to zlib at once.
  if (fast_->decompressor != nullptr && !block.empty() && !firstBlockHeaderNeedsZlib(block)) {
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
