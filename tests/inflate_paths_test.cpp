// The two inflation paths: inflateBlock (libdeflate first in a build with the
// fast path) and inflateBlockZlib (zlib alone) give the same bytes and the
// same failures, kind and message, over a table of valid, damaged, cut,
// empty, dictionary, overlong and trailing-byte blocks at every capacity that
// matters. In a zlib-only build both are the same code and the table still
// pins the zlib answers; scripts/run-tests runs it in both builds.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "inflate/inflater.h"
#include "support/fixtures.h"
#include "support/in_memory.h"
#include "support/inflate_outcome.h"
#include "support/random.h"

#ifndef TALVOR_EXPECT_FAST_INFLATE
#error "tests/CMakeLists.txt defines TALVOR_EXPECT_FAST_INFLATE from TALVOR_USE_LIBDEFLATE"
#endif

namespace talvor {
namespace {

using test::inflateBlock;
using test::inflateBlockZlib;

using test::Bytes;

using test::Outcome;
using test::outcomeOf;

void appendAdler(Bytes& out, const Bytes& data) {
  const uLong a = adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size()));
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(a >> shift));
  }
}

// Deflate bits, least significant first; Huffman codes go most significant
// bit first.
class BitWriter {
 public:
  BitWriter() : bytes_{0x78, 0x9C} {}
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      pending_ |= ((value >> i) & 1u) << used_;
      if (++used_ == 8) {
        bytes_.push_back(static_cast<std::uint8_t>(pending_));
        pending_ = 0;
        used_ = 0;
      }
    }
  }
  void code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) {
      bits((value >> i) & 1u, 1);
    }
  }
  Bytes finish(const Bytes& contentForAdler) {
    if (used_ > 0) {
      bytes_.push_back(static_cast<std::uint8_t>(pending_));
    }
    appendAdler(bytes_, contentForAdler);
    return bytes_;
  }

 private:
  Bytes bytes_;
  std::uint32_t pending_ = 0;
  int used_ = 0;
};

// A final block with the fixed codes: literal 'A', then a match of length 3
// (symbol 257) at `distanceSymbol`, or the literal/length symbol `symbol`.
Bytes fixedBlock(int symbol, int distanceSymbol, const Bytes& contentForAdler) {
  BitWriter w;
  w.bits(1, 1);  // final
  w.bits(1, 2);  // fixed codes
  w.code(0x30 + 'A', 8);
  if (symbol >= 280) {
    w.code(static_cast<std::uint32_t>(0xC0 + symbol - 280), 8);
  } else {
    w.code(static_cast<std::uint32_t>(symbol - 256), 7);
  }
  if (distanceSymbol >= 0) {
    w.code(static_cast<std::uint32_t>(distanceSymbol), 5);
  }
  w.code(0, 7);  // end of block
  return w.finish(contentForAdler);
}

// A final block with dynamic codes declaring `litlenCount` (262 to 288)
// literal/length and `distanceCount` distance codes, holding the literals
// "AB". The code lengths are sent with a code of 16 symbols of 4 bits each
// (lengths 0 to 15). One distance code is a single code of one bit, which
// the format allows.
Bytes dynamicBlock(int litlenCount, int distanceCount) {
  std::vector<int> litlen(static_cast<std::size_t>(litlenCount), 0);
  for (int i = 0; i < 254; ++i) {
    litlen[static_cast<std::size_t>(i)] = 8;
  }
  // Eight codes of 10 bits complete the code: 254, 255, the end of block
  // and five lengths, the last two moved to symbols 286 and 287 when they
  // are declared.
  std::vector<int> tenBits = {254, 255, 256, 257, 258, 259, 260, 261};
  if (litlenCount >= 287) {
    tenBits[7] = 286;
  }
  if (litlenCount >= 288) {
    tenBits[6] = 287;
  }
  for (const int s : tenBits) {
    litlen[static_cast<std::size_t>(s)] = 10;
  }
  std::vector<int> distance(static_cast<std::size_t>(distanceCount), 0);
  distance[0] = 1;
  distance[static_cast<std::size_t>(distanceCount - 1)] = 1;

  BitWriter w;
  w.bits(1, 1);  // final
  w.bits(2, 2);  // dynamic codes
  w.bits(static_cast<std::uint32_t>(litlenCount - 257), 5);
  w.bits(static_cast<std::uint32_t>(distanceCount - 1), 5);
  w.bits(19 - 4, 4);
  static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (const int s : kOrder) {
    w.bits(s < 16 ? 4 : 0, 3);
  }
  for (const int length : litlen) {
    w.code(static_cast<std::uint32_t>(length), 4);
  }
  for (const int length : distance) {
    w.code(static_cast<std::uint32_t>(length), 4);
  }
  // Canonical codes: 254 symbols of 8 bits get 0-253; the ten-bit codes
  // follow in symbol order from (254 << 2).
  w.code('A', 8);
  w.code('B', 8);
  int rank = 0;
  for (int s = 0; s < litlenCount; ++s) {
    if (litlen[static_cast<std::size_t>(s)] == 10) {
      if (s == 256) {
        w.code(static_cast<std::uint32_t>((254 << 2) + rank), 10);
      }
      ++rank;
    }
  }
  return w.finish(Bytes{'A', 'B'});
}

Bytes withFlip(Bytes block, std::size_t at, std::uint8_t mask) {
  block[at] ^= mask;
  return block;
}

Bytes cut(const Bytes& block, std::size_t length) {
  return Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length));
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct BlockCase {
  std::string what;
  Bytes block;
  std::size_t contentSize;  // for the capacities around it
};

std::vector<BlockCase> blockTable() {
  std::vector<BlockCase> table;
  auto add = [&](std::string what, Bytes block, std::size_t contentSize) {
    table.push_back({std::move(what), std::move(block), contentSize});
  };

  // Valid streams of every kind of encoder setting.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100},
                                 std::size_t{32768}, std::size_t{70001}, std::size_t{300000}}) {
    const Bytes data = test::compressibleBytes(size, size + 3);
    for (const int level : {0, 1, 6, 9}) {
      add("level " + std::to_string(level) + ", " + std::to_string(size) + " bytes",
          test::zlibCompress(data, level), size);
    }
  }
  const Bytes data = test::compressibleBytes(50000, 11);
  for (const int windowBits : {9, 12, 15}) {
    for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
      add("window " + std::to_string(windowBits) + ", strategy " + std::to_string(strategy),
          test::deflateStream(data, {.windowBits = windowBits, .strategy = strategy}), data.size());
    }
  }
  add("memLevel 1", test::deflateStream(data, {.level = 9, .memLevel = 1}), data.size());
  const Bytes pixels = test::patternPixels(256, 256);
  add("picture", test::zlibCompress(pixels, 9), pixels.size());
  add("all one byte", test::zlibCompress(Bytes(1 << 20, 0x42), 9), 1 << 20);

  // Bytes after the end of the stream.
  const Bytes stream = test::zlibCompress(data, 6);
  add("one trailing zero", concat(stream, {0}), data.size());
  add("a second stream after it",
      concat(stream, test::zlibCompress(test::compressibleBytes(999, 5))), data.size());
  add("70000 trailing bytes", concat(stream, Bytes(70000, 0xFF)), data.size());
  add("a trailing zlib header", concat(stream, {0x78, 0x9C}), data.size());

  // Empty, not zlib, damaged.
  add("empty block", {}, 0);
  add("one byte", {0x78}, 0);
  add("header only", {0x78, 0x9C}, 0);
  add("method 7", withFlip(stream, 0, 0x0F), data.size());
  add("window of 64 KiB", {0x88, 0x1C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, 0);
  add("header check", withFlip(stream, 1, 0x01), data.size());
  add("reserved block type", {0x78, 0x9C, 0x07, 0x00, 0x00, 0x00, 0x00, 0x01}, 0);
  add("stored lengths disagree", {0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xF0, 1, 2, 3, 4, 5}, 5);
  for (const std::size_t at :
       {std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{100}, stream.size() / 2,
        stream.size() - 5, stream.size() - 4, stream.size() - 1}) {
    for (const std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x10}, std::uint8_t{0xFF}}) {
      add("flip at " + std::to_string(at) + " by " + std::to_string(mask),
          withFlip(stream, at, mask), data.size());
    }
  }

  // Cut short: everywhere in a small stream, at a few places in a big one.
  const Bytes small = test::zlibCompress(test::compressibleBytes(300, 2), 9);
  for (std::size_t length = 1; length < small.size(); ++length) {
    add("small stream cut to " + std::to_string(length), cut(small, length), 300);
  }
  for (const std::size_t length :
       {std::size_t{2}, stream.size() / 3, stream.size() - 4, stream.size() - 1}) {
    add("stream cut to " + std::to_string(length), cut(stream, length), data.size());
  }

  // Preset dictionaries are never supplied.
  const Bytes dictionary = test::dictionaryStream(data);
  add("dictionary stream", dictionary, data.size());
  for (const std::size_t length : {std::size_t{2}, std::size_t{4}, std::size_t{5}}) {
    add("dictionary stream cut to " + std::to_string(length), cut(dictionary, length), data.size());
  }

  // Hand-made blocks: symbols and distances that no code may use.
  add("fixed codes, distance 1 after one byte", fixedBlock(257, 0, {'A', 'A', 'A', 'A'}), 4);
  add("fixed codes, too far back", fixedBlock(257, 1, {'A', 'A', 'A', 'A'}), 4);
  add("fixed codes, distance symbol 30", fixedBlock(257, 30, {'A', 'A', 'A', 'A'}), 4);
  add("fixed codes, distance symbol 31", fixedBlock(257, 31, {'A', 'A', 'A', 'A'}), 4);
  add("fixed codes, length symbol 286", fixedBlock(286, -1, {'A'}), 4);
  add("fixed codes, length symbol 287", fixedBlock(287, -1, {'A'}), 4);
  add("dynamic codes of the largest valid counts", dynamicBlock(286, 30), 2);
  add("dynamic codes with a single distance code", dynamicBlock(262, 1), 2);

  // Garbage behind a valid header.
  for (std::size_t i = 0; i < 40; ++i) {
    add("garbage " + std::to_string(i),
        concat({0x78, 0x9C}, test::randomBytes(10 + i * 37, 99 + i)), 1000);
  }
  return table;
}

std::vector<std::size_t> capacitiesAround(std::size_t contentSize) {
  std::vector<std::size_t> capacities = {0, 1, contentSize + 1, contentSize + 100000};
  if (contentSize > 1) {
    capacities.push_back(contentSize - 1);
  }
  if (contentSize > 0) {
    capacities.push_back(contentSize);
  }
  return capacities;
}

TEST(InflatePaths, SameBytesAndFailuresOverTheBlockTable) {
  std::size_t failures = 0;
  std::size_t successes = 0;
  for (const BlockCase& c : blockTable()) {
    for (const std::size_t capacity : capacitiesAround(c.contentSize)) {
      SCOPED_TRACE(c.what + ", capacity " + std::to_string(capacity));
      const Outcome reference = outcomeOf(inflateBlockZlib, c.block, capacity);
      const Outcome fast = outcomeOf(inflateBlock, c.block, capacity);
      EXPECT_EQ(fast, reference);
      if (reference.failed) {
        EXPECT_EQ(reference.kind, "EZCompressionError");
        ++failures;
      } else {
        ++successes;
      }
    }
  }
  // The table holds plenty of both.
  EXPECT_GT(failures, 200u);
  EXPECT_GT(successes, 200u);
}

TEST(InflatePaths, HandMadeBlocksGiveZlibsAnswers) {
  // The reference answers themselves, so that the table above compares
  // against what zlib really says about these blocks.
  auto zlibSays = [](const Bytes& block) { return outcomeOf(inflateBlockZlib, block, 100); };
  EXPECT_EQ(zlibSays(fixedBlock(257, 0, {'A', 'A', 'A', 'A'})).kept, (Bytes{'A', 'A', 'A', 'A'}));
  EXPECT_EQ(zlibSays(dynamicBlock(286, 30)).kept, (Bytes{'A', 'B'}));
  EXPECT_EQ(zlibSays(dynamicBlock(262, 1)).kept, (Bytes{'A', 'B'}));
  for (const Bytes& bad :
       {fixedBlock(257, 1, {'A', 'A', 'A', 'A'}), fixedBlock(257, 30, {'A', 'A', 'A', 'A'}),
        fixedBlock(286, -1, {'A'}), dynamicBlock(287, 30), dynamicBlock(286, 31)}) {
    const Outcome o = zlibSays(bad);
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.message, "data error");
  }
}

TEST(InflatePaths, SameAnswersForRandomDamage) {
  // One to three bytes of a valid stream replaced, many times over.
  const Bytes data = test::compressibleBytes(20000, 17);
  const Bytes stream = test::zlibCompress(data, 9);
  test::Random random(2024);
  std::size_t differentFromValid = 0;
  for (int round = 0; round < 1500; ++round) {
    Bytes block = stream;
    const int changes = random.range(1, 3);
    for (int i = 0; i < changes; ++i) {
      block[random.below(block.size())] = random.byte();
    }
    const std::size_t capacity = round % 2 == 0 ? data.size() : data.size() / 2;
    SCOPED_TRACE("round " + std::to_string(round));
    const Outcome reference = outcomeOf(inflateBlockZlib, block, capacity);
    EXPECT_EQ(outcomeOf(inflateBlock, block, capacity), reference);
    differentFromValid += reference.failed ? 1 : 0;
  }
  EXPECT_GT(differentFromValid, 1000u);
}

// A dynamic block may declare up to 288 literal/length and 32 distance codes
// in its header fields, but the deflate format allows at most 286 and 30.
// zlib rejects larger counts ("data error"); libdeflate accepts them as long
// as the extra symbols are not used. In the first block the fast path reads
// the counts and leaves the stream to zlib, so both paths fail alike; behind
// another block the difference remains (tests/fast_path_test.cpp).
TEST(InflatePaths, CodeCountsBeyondTheFormatInTheFirstBlockGetZlibsAnswer) {
  for (const auto& [litlen, distance] :
       {std::pair{287, 30}, std::pair{288, 30}, std::pair{286, 31}, std::pair{286, 32}}) {
    SCOPED_TRACE(std::to_string(litlen) + " and " + std::to_string(distance) + " codes");
    const Bytes block = dynamicBlock(litlen, distance);
    const Outcome reference = outcomeOf(inflateBlockZlib, block, 2);
    EXPECT_TRUE(reference.failed);
    EXPECT_EQ(reference.message, "data error");
    EXPECT_EQ(outcomeOf(inflateBlock, block, 2), reference);
  }
}

}  // namespace
}  // namespace talvor
