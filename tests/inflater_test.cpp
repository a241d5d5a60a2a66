// The block inflater: the message table, valid streams of every shape, and
// every failure, checked against the machine's zlib.
#include "inflate/inflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <string>
#include <vector>

#include "common/errors.h"
#include "support/expect_error.h"
#include "support/fixtures.h"
#include "support/in_memory.h"

namespace talvor {
namespace {

using test::Bytes;

using test::inflateBlock;
using test::inflateBlockZlib;

// --- The message table --------------------------------

TEST(InflateMessage, NamesEveryZlibResult) {
  const std::pair<int, std::string> table[] = {
      {2, "need dictionary"},      {1, "stream end"},    {0, ""},
      {-1, "file error"},          {-2, "stream error"}, {-3, "data error"},
      {-4, "insufficient memory"}, {-5, "buffer error"}, {-6, "incompatible version"}};
  for (const auto& [code, message] : table) {
    EXPECT_EQ(inflateMessage(code), message) << code;
  }
}

TEST(InflateMessage, UnknownCodesHaveNoMessage) {
  for (const int code : {3, 4, 100, -7, -8, -100, INT_MAX, INT_MIN}) {
    EXPECT_STREQ(inflateMessage(code), "") << code;
  }
}

// --- Fixtures ----------------------------------------------------------------

void appendBigEndian32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// A zlib stream made by hand of stored blocks of the given lengths, cut from
// `data` in order (their sum must be data.size()).
Bytes storedStream(const Bytes& data, const std::vector<std::size_t>& blockLengths) {
  Bytes out = {0x78, 0x01};
  std::size_t at = 0;
  for (std::size_t i = 0; i < blockLengths.size(); ++i) {
    const std::size_t n = blockLengths[i];
    out.push_back(static_cast<std::uint8_t>(i + 1 == blockLengths.size()));  // BFINAL, type 00
    out.push_back(static_cast<std::uint8_t>(n));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(~n));
    out.push_back(static_cast<std::uint8_t>(~n >> 8));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  EXPECT_EQ(at, data.size());
  appendBigEndian32(out, static_cast<std::uint32_t>(adler32(adler32(0, nullptr, 0), data.data(),
                                                            static_cast<uInt>(data.size()))));
  return out;
}

// inflateBlock into a buffer of exactly `capacity` bytes; returns what it
// kept.
Bytes inflateToCapacity(const Bytes& block, std::size_t capacity) {
  Bytes out(capacity, 0xEE);
  const std::size_t kept = inflateBlock(block, out);
  EXPECT_LE(kept, capacity);
  out.resize(kept);
  return out;
}

// The whole content of `block`: inflated into ever larger buffers until one
// is left with room to spare.
Bytes inflateAll(const Bytes& block) {
  for (std::size_t capacity = block.size() * 4 + 64;; capacity *= 2) {
    Bytes out = inflateToCapacity(block, capacity);
    if (out.size() < capacity) {
      return out;
    }
  }
}

Bytes prefix(const Bytes& data, std::size_t n) {
  return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
}

// --- Valid streams -------------------------------------------------------------

TEST(InflateBlock, HundredBytesInflateToExactlyThoseBytes) {
  const Bytes data = test::compressibleBytes(100);
  const Bytes block = test::zlibCompress(data);
  EXPECT_EQ(inflateToCapacity(block, 100), data);
  EXPECT_EQ(inflateAll(block), data);
}

struct ValidCase {
  std::size_t size;
  int level;
};

// Sizes around multiples of the 32768-byte chunk, compressed at every kind
// of level: stored blocks (level 0) make blocks larger than their content.
const ValidCase kValidStreamCases[] = {
    ValidCase{0, 6},     ValidCase{1, 6},     ValidCase{0, 0},      ValidCase{32767, 0},
    ValidCase{32768, 0}, ValidCase{32769, 0}, ValidCase{65535, 0},  ValidCase{65536, 0},
    ValidCase{65537, 0}, ValidCase{98304, 0}, ValidCase{131072, 0}, ValidCase{32768, 1},
    ValidCase{65536, 6}, ValidCase{98304, 9}, ValidCase{131072, 6}, ValidCase{200000, 6},
    ValidCase{200000, 1}};

TEST(InflateBlock, ValidStreamsOfEverySizeAndLevel) {
  for (const ValidCase& c : kValidStreamCases) {
    const auto [size, level] = c;
    SCOPED_TRACE("size " + std::to_string(size) + ", level " + std::to_string(level));
    const Bytes data = test::compressibleBytes(size, size);
    const Bytes block = test::zlibCompress(data, level);
    EXPECT_EQ(inflateAll(block), data);
    EXPECT_EQ(inflateToCapacity(block, size), data);
    EXPECT_EQ(inflateToCapacity(block, size + 40000), data);
  }
}

TEST(InflateBlock, HighlyCompressibleLargeContent) {
  // A tiny block whose content is many chunks long.
  const Bytes data(1000000, 0x42);
  const Bytes block = test::zlibCompress(data, 9);
  ASSERT_LT(block.size(), 32768u);
  EXPECT_EQ(inflateAll(block), data);
  EXPECT_EQ(inflateToCapacity(block, data.size()), data);
}

TEST(InflateBlock, StoredBlocksOfExactlyOneChunk) {
  // Every stored block ends exactly at a 32768-byte boundary of the output,
  // with empty stored blocks between them and at the end.
  const Bytes data = test::compressibleBytes(4 * 32768);
  const std::vector<std::vector<std::size_t>> layouts = {
      {32768, 32768, 32768, 32768},
      {32768, 0, 32768, 0, 32768, 0, 32768, 0},
      {0, 65535, 1, 65535, 1},
      {32767, 1, 32767, 1, 32767, 1, 32767, 1},
  };
  for (const auto& layout : layouts) {
    const Bytes block = storedStream(data, layout);
    EXPECT_EQ(inflateAll(block), data) << layout.size();
    EXPECT_EQ(inflateToCapacity(block, data.size()), data) << layout.size();
    EXPECT_EQ(inflateToCapacity(block, 32768), prefix(data, 32768)) << layout.size();
  }
}

TEST(InflateBlock, TrailingBytesAfterTheStreamAreIgnored) {
  const Bytes data = test::compressibleBytes(5000);
  for (const Bytes& tail : {Bytes{0}, Bytes{0x78, 0x9C}, Bytes(70000, 0xFF)}) {
    Bytes block = test::zlibCompress(data);
    block.insert(block.end(), tail.begin(), tail.end());
    EXPECT_EQ(inflateToCapacity(block, data.size()), data) << tail.size();
    EXPECT_EQ(inflateAll(block), data) << tail.size();
  }
  // The same after a stream of stored blocks.
  Bytes block = storedStream(test::compressibleBytes(32768), {32768});
  block.insert(block.end(), 100, 0x00);
  EXPECT_EQ(inflateAll(block), test::compressibleBytes(32768));
}

TEST(InflateBlock, KeepsOnlyTheCapacityAndDiscardsTheRest) {
  const Bytes data = test::compressibleBytes(100000);
  const Bytes block = test::zlibCompress(data);
  for (const std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{10},
                                     std::size_t{32768}, std::size_t{32769}, std::size_t{99999}}) {
    Bytes out(capacity + 16, 0xEE);
    const std::size_t kept = inflateBlock(block, std::span(out).first(capacity));
    EXPECT_EQ(kept, capacity);
    EXPECT_EQ(prefix(out, capacity), prefix(data, capacity)) << capacity;
    // Nothing is written past the capacity.
    EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(capacity), out.end()),
              Bytes(16, 0xEE))
        << capacity;
  }
}

TEST(InflateBlock, ZlibFallbackGivesTheSameResult) {
  const Bytes data = test::compressibleBytes(70000);
  const Bytes block = test::zlibCompress(data);
  Bytes out(data.size());
  EXPECT_EQ(inflateBlockZlib(block, out), data.size());
  EXPECT_EQ(out, data);
}

// --- Failures -------------------------------------------------------------------

// Checks that both paths (the fast path first, and zlib alone) fail on
// `block` with `message`, with any capacity.
void expectBlockFails(const Bytes& block, const std::string& message, const std::string& what) {
  SCOPED_TRACE(what);
  for (const std::size_t capacity : {std::size_t{0}, std::size_t{5}, std::size_t{1000000}}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    test::expectError<EZLibError>(
        [&] {
          Bytes out(capacity);
          inflateBlock(block, out);
        },
        "EZCompressionError", message);
    test::expectError<EZLibError>(
        [&] {
          Bytes out(capacity);
          inflateBlockZlib(block, out);
        },
        "EZCompressionError", message);
  }
  SCOPED_TRACE("the whole stream");
  test::expectError<EZLibError>([&] { inflateAll(block); }, "EZCompressionError", message);
}

TEST(InflateFailure, EmptyBlockIsAStreamError) {
  expectBlockFails({}, "stream error", "empty");
}

TEST(InflateFailure, NotAZlibHeaderIsADataError) {
  const Bytes body = test::zlibCompress(test::compressibleBytes(300));
  const Bytes payload(body.begin() + 2, body.end());
  auto withHeader = [&](std::uint8_t cmf, std::uint8_t flg) {
    Bytes block(payload.size() + 2);
    block[0] = cmf;
    block[1] = flg;
    std::copy(payload.begin(), payload.end(), block.begin() + 2);
    return block;
  };
  expectBlockFails(Bytes(300, 0), "data error", "zero bytes");
  expectBlockFails(Bytes(payload), "data error", "raw deflate data");
  expectBlockFails(withHeader(0x78, 0x9D), "data error", "bad header check");
  expectBlockFails(withHeader(0x79, 0x18), "data error", "method 9");
  expectBlockFails(withHeader(0x88, 0x98), "data error", "window larger than 32 KiB");
  expectBlockFails(withHeader(0x1F, 0x8B), "data error", "gzip magic");
  expectBlockFails({0x00, 0x00}, "data error", "two zero bytes");
}

TEST(InflateFailure, DamagedDataIsADataError) {
  Bytes block = test::zlibCompress(test::compressibleBytes(300));
  block[2] = 0x07;  // final block of the reserved type 3
  expectBlockFails(block, "data error", "reserved block type");

  // A stored block whose length check does not match.
  Bytes stored = storedStream(test::compressibleBytes(100), {100});
  stored[5] ^= 0x01;
  expectBlockFails(stored, "data error", "stored length check");
}

TEST(InflateFailure, DamagedAdlerIsADataError) {
  for (const std::size_t size : {std::size_t{100}, std::size_t{100000}}) {
    const Bytes good = test::zlibCompress(test::compressibleBytes(size));
    for (std::size_t i = 1; i <= 4; ++i) {
      Bytes block = good;
      block[block.size() - i] ^= 0x10;
      expectBlockFails(block, "data error",
                       "size " + std::to_string(size) + ", trailer byte " + std::to_string(i));
    }
  }
}

// A block handed over in pieces of `piece` bytes.
class PieceSource final : public BlockSource {
 public:
  PieceSource(const Bytes& block, std::size_t piece) : block_(block), piece_(piece) {}
  std::span<const std::uint8_t> next() override {
    const std::size_t n = std::min(piece_, block_.size() - at_);
    const std::span<const std::uint8_t> out(block_.data() + at_, n);
    at_ += n;
    return out;
  }
  bool more() const noexcept override { return at_ < block_.size(); }

 private:
  const Bytes& block_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// The content, taken in spaces of `room` bytes.
class PieceSink final : public ContentSink {
 public:
  explicit PieceSink(std::size_t room) : space_(room) {}
  std::span<std::uint8_t> space() override { return space_; }
  void commit(std::size_t count) override {
    content.insert(content.end(), space_.begin(),
                   space_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  Bytes content;

 private:
  Bytes space_;
};

// The check value at the stream's end is read wherever the pieces of the
// block and of the content fall, and any damage to it is found.
TEST(InflateFailure, TheCheckValueIsReadAcrossPieces) {
  const Bytes data = test::compressibleBytes(3000);
  Bytes good = test::zlibCompress(data);
  good.push_back(0x5A);  // what follows the stream is ignored
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{4096}}) {
    for (const std::size_t room : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + ", room " + std::to_string(room));
      Inflater inflater;
      PieceSource source(good, piece);
      PieceSink sink(room);
      inflater.inflateWithZlib(source, sink);
      EXPECT_EQ(sink.content, data);
      for (std::size_t i = 2; i <= 5; ++i) {
        SCOPED_TRACE("trailer byte " + std::to_string(i - 1) + " from the end");
        Bytes block = good;
        block[block.size() - i] ^= 0x40;
        PieceSource damaged(block, piece);
        PieceSink unused(room);
        test::expectError<EZLibError>([&] { inflater.inflateWithZlib(damaged, unused); },
                                      "EZCompressionError", "data error");
      }
    }
  }
}

TEST(InflateFailure, EveryCutOfAValidStreamIsABufferError) {
  const Bytes block = test::zlibCompress(test::compressibleBytes(400));
  for (std::size_t length = 1; length < block.size(); ++length) {
    const Bytes cut = prefix(block, length);
    expectBlockFails(cut, "buffer error", "cut at " + std::to_string(length));
  }
}

TEST(InflateFailure, CutsOfALargeStreamAreBufferErrors) {
  const Bytes data = test::compressibleBytes(3 * 32768);
  for (const Bytes& block : {test::zlibCompress(data), test::zlibCompress(data, 0),
                             storedStream(data, {32768, 32768, 32768})}) {
    for (const std::size_t length :
         {std::size_t{2}, std::size_t{7}, block.size() / 3, block.size() / 2, block.size() - 5,
          block.size() - 4, block.size() - 3, block.size() - 1}) {
      expectBlockFails(prefix(block, length), "buffer error",
                       "cut at " + std::to_string(length) + " of " + std::to_string(block.size()));
    }
  }
  // Cuts at the stored block boundaries of the output.
  const Bytes stored = storedStream(data, {32768, 32768, 32768});
  for (std::size_t k = 1; k <= 3; ++k) {
    const std::size_t end = 2 + k * (5 + 32768);
    for (const std::size_t length : {end - 1, end, end + 1}) {
      expectBlockFails(prefix(stored, length), "buffer error",
                       "stored cut at " + std::to_string(length));
    }
  }
}

TEST(InflateFailure, DictionaryStreamIsAStreamError) {
  const Bytes block = test::dictionaryStream(test::compressibleBytes(500));
  ASSERT_GE(block.size(), 6u);
  ASSERT_NE(block[1] & 0x20, 0);  // the header asks for a dictionary
  expectBlockFails(block, "stream error", "whole");
  // Once the 4-byte dictionary id is complete, the answer is the same.
  for (std::size_t length = 6; length < block.size(); ++length) {
    expectBlockFails(prefix(block, length), "stream error", "cut at " + std::to_string(length));
  }
}

TEST(InflateFailure, CutInsideTheDictionaryIdIsABufferError) {
  const Bytes block = test::dictionaryStream(test::compressibleBytes(500));
  for (std::size_t length = 1; length < 6; ++length) {
    expectBlockFails(prefix(block, length), "buffer error", "cut at " + std::to_string(length));
  }
}

TEST(InflateFailure, DamagePastTheCapacityIsStillReported) {
  const Bytes data = test::compressibleBytes(100000);
  Bytes block = test::zlibCompress(data);
  block.back() ^= 0x01;
  Bytes out(10, 0);
  test::expectError<EZLibError>([&] { inflateBlock(block, out); }, "EZCompressionError",
                                "data error");
  // And a cut far past the capacity.
  test::expectError<EZLibError>([&] { inflateBlock(prefix(block, block.size() - 100), out); },
                                "EZCompressionError", "buffer error");
}

// --- The feeding loop's decision after each pass ------------------------------------

struct StepCase {
  const char* what;
  InflatePass pass;
  InflateStep step;
};

const StepCase kStepCases[] = {
    {"stream ended", {true, true, true, true}, InflateStep::kDone},
    {"stream ended on a pass that moved nothing", {true, false, true, false}, InflateStep::kDone},
    {"input and room left", {false, true, true, true}, InflateStep::kContinue},
    {"output room used up, input left", {false, true, false, true}, InflateStep::kContinue},
    {"input used up, output room used up", {false, false, false, true}, InflateStep::kContinue},
    {"input used up with room to spare", {false, false, true, true}, InflateStep::kCutShort},
    {"no progress with input and room left", {false, true, true, false}, InflateStep::kStuck},
    {"no progress with input left, no room", {false, true, false, false}, InflateStep::kStuck},
    {"no progress, nothing left", {false, false, true, false}, InflateStep::kStuck},
};

TEST(NextInflateStep, EveryPassEndsOrMovesOn) {
  for (const StepCase& c : kStepCases) {
    EXPECT_EQ(nextInflateStep(c.pass), c.step) << c.what;
  }
}

}  // namespace
}  // namespace talvor
