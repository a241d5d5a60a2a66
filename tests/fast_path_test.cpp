// The malformed blocks that libdeflate reads where zlib stops with "data
// error", kind by kind, each built by hand bit by bit and closed with the
// Adler-32 of what libdeflate makes of it, so that only the deflate data is
// malformed. For each, the tests pin zlib's answer (with zlib's own reason,
// so that the block is malformed the way it is meant to be) and the fast
// path's: zlib's answer where Inflater::inflate leaves the block to zlib
// because the first block's header tells (firstBlockHeaderNeedsZlib),
// libdeflate's reading where nothing cheap tells. In a zlib-only build
// inflate() gives zlib's answer throughout. The same damage is tried in the
// first block and behind a stored block, where no header is read.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "inflate/inflater.h"
#include "support/fixtures.h"
#include "support/in_memory.h"
#include "support/inflate_outcome.h"

#ifndef TALVOR_EXPECT_FAST_INFLATE
#error "tests/CMakeLists.txt defines TALVOR_EXPECT_FAST_INFLATE from TALVOR_USE_LIBDEFLATE"
#endif

namespace talvor {
namespace {

using test::Bytes;

using test::Outcome;

enum class Path { kInflate, kZlib };

Outcome outcomeOf(Path path, const Bytes& block, std::size_t capacity) {
  return path == Path::kInflate ? test::outcomeOf(test::inflateBlock, block, capacity)
                                : test::outcomeOf(test::inflateBlockZlib, block, capacity);
}

// zlib's own reason for failing a stream (the message it leaves in the
// stream state), or "" when it inflates the stream to its end.
std::string zlibReason(const Bytes& block) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) {
    ADD_FAILURE() << "inflateInit";
    return "inflateInit";
  }
  Bytes out(1 << 20);  // more than any block here holds
  zs.next_in = const_cast<Bytef*>(block.data());
  zs.avail_in = static_cast<uInt>(block.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&zs, Z_FINISH);
  std::string reason;
  if (result != Z_STREAM_END) {
    reason = zs.msg != nullptr ? zs.msg : "result " + std::to_string(result);
  }
  inflateEnd(&zs);
  return reason;
}

// Canonical Huffman codes for code lengths (RFC 1951, 3.2.2); 0 for an
// unused symbol.
std::vector<std::uint32_t> canonicalCodes(const std::vector<int>& lengths) {
  int count[16] = {};
  for (const int length : lengths) {
    if (length > 0) {
      ++count[length];
    }
  }
  std::uint32_t next[16] = {};
  std::uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + static_cast<std::uint32_t>(bits > 1 ? count[bits - 1] : 0)) << 1;
    next[bits] = code;
  }
  std::vector<std::uint32_t> codes(lengths.size(), 0);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] > 0) {
      codes[s] = next[lengths[s]]++;
    }
  }
  return codes;
}

// `size` code lengths, 0 but for the symbols given.
std::vector<int> lengthsOf(int size, std::initializer_list<std::pair<int, int>> symbolLengths) {
  std::vector<int> lengths(static_cast<std::size_t>(size), 0);
  for (const auto& [symbol, length] : symbolLengths) {
    lengths[static_cast<std::size_t>(symbol)] = length;
  }
  return lengths;
}

// One symbol of the code-length alphabet in a dynamic block's header: 0 to
// 15 a length; 16 the last length again, `count` (3 to 6) times; 17 and 18
// `count` zeros (3 to 10, 11 to 138).
struct LengthOp {
  int symbol;
  int count = 1;
};

// The code-length symbols for a sequence of lengths: runs of zeros with 17
// and 18, every other length as itself.
std::vector<LengthOp> lengthOps(const std::vector<int>& lengths) {
  std::vector<LengthOp> ops;
  for (std::size_t i = 0; i < lengths.size();) {
    std::size_t run = 0;
    while (i + run < lengths.size() && lengths[i + run] == 0 && run < 138) {
      ++run;
    }
    if (run >= 11) {
      ops.push_back({18, static_cast<int>(run)});
    } else if (run >= 3) {
      ops.push_back({17, static_cast<int>(run)});
    } else {
      ops.push_back({lengths[i]});
      run = 1;
    }
    i += run;
  }
  return ops;
}

std::vector<LengthOp> operator+(std::vector<LengthOp> a, const std::vector<LengthOp>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes repeated(std::uint8_t byte, std::size_t count) {
  return Bytes(count, byte);
}

Bytes text(const char* s) {
  return Bytes(s, s + std::strlen(s));
}

// A zlib stream written block by block, bit by bit (RFC 1950, 1951): bits
// least significant first, Huffman codes most significant bit first.
class StreamWriter {
 public:
  StreamWriter() : bytes_{0x78, 0x9C} {}

  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      pending_ |= ((value >> i) & 1u) << used_;
      if (++used_ == 8) {
        flushByte();
      }
    }
  }

  void code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) {
      bits((value >> i) & 1u, 1);
    }
  }

  void stored(bool final, const Bytes& data) {
    bits(final ? 1 : 0, 1);
    bits(0, 2);
    if (used_ > 0) {
      flushByte();
    }
    const auto length = static_cast<std::uint16_t>(data.size());
    for (const std::uint16_t v : {length, static_cast<std::uint16_t>(~length)}) {
      bytes_.push_back(static_cast<std::uint8_t>(v));
      bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }

  // A block with the fixed codes, which give all 288 literal/length and all
  // 32 distance symbols a code.
  void fixed(bool final) {
    bits(final ? 1 : 0, 1);
    bits(1, 2);
    std::vector<int> litlen(288, 8);
    for (int s = 144; s < 256; ++s) {
      litlen[static_cast<std::size_t>(s)] = 9;
    }
    for (int s = 256; s < 280; ++s) {
      litlen[static_cast<std::size_t>(s)] = 7;
    }
    useCodes(litlen, std::vector<int>(32, 5));
  }

  // A block with dynamic codes: the header fields, then the code-length
  // code (all 19 lengths of it; by default 0 to 12 in 4 bits and 13 to 18
  // in 5, a complete code), then `ops`. The codes that follow are those of
  // the lengths libdeflate takes from `ops`: repeats cut at the declared
  // count.
  void dynamic(bool final, int litlenCount, int distanceCount, const std::vector<LengthOp>& ops,
               const std::vector<int>& lengthCode = completeLengthCode()) {
    bits(final ? 1 : 0, 1);
    bits(2, 2);
    bits(static_cast<std::uint32_t>(litlenCount - 257), 5);
    bits(static_cast<std::uint32_t>(distanceCount - 1), 5);
    bits(19 - 4, 4);
    static const int kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                   11, 4,  12, 3, 13, 2, 14, 1, 15};
    for (const int s : kOrder) {
      bits(static_cast<std::uint32_t>(lengthCode[static_cast<std::size_t>(s)]), 3);
    }
    const std::vector<std::uint32_t> lengthCodes = canonicalCodes(lengthCode);
    std::vector<int> lengths;
    for (const LengthOp& op : ops) {
      const auto s = static_cast<std::size_t>(op.symbol);
      code(lengthCodes[s], lengthCode[s]);
      int value = op.symbol;
      if (op.symbol == 16) {
        bits(static_cast<std::uint32_t>(op.count - 3), 2);
        value = lengths.empty() ? 0 : lengths.back();
      } else if (op.symbol == 17) {
        bits(static_cast<std::uint32_t>(op.count - 3), 3);
        value = 0;
      } else if (op.symbol == 18) {
        bits(static_cast<std::uint32_t>(op.count - 11), 7);
        value = 0;
      }
      lengths.insert(lengths.end(), static_cast<std::size_t>(op.symbol < 16 ? 1 : op.count), value);
    }
    const auto total = static_cast<std::size_t>(litlenCount + distanceCount);
    EXPECT_GE(lengths.size(), total) << "the header gives too few code lengths";
    lengths.resize(total, 0);
    const auto split = lengths.begin() + litlenCount;
    useCodes(std::vector<int>(lengths.begin(), split), std::vector<int>(split, lengths.end()));
  }

  // A literal/length or distance symbol in the current block's codes.
  void symbol(int s) { put(litlenLengths_, litlenCodes_, s); }
  void distance(int s) { put(distanceLengths_, distanceCodes_, s); }

  static std::vector<int> completeLengthCode() {
    std::vector<int> lengths(19, 4);
    for (int s = 13; s < 19; ++s) {
      lengths[static_cast<std::size_t>(s)] = 5;
    }
    return lengths;
  }

  Bytes finish(const Bytes& content) {
    if (used_ > 0) {
      flushByte();
    }
    Bytes out = bytes_;
    const uLong a =
        adler32(adler32(0, nullptr, 0), content.data(), static_cast<uInt>(content.size()));
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(a >> shift));
    }
    return out;
  }

 private:
  void flushByte() {
    bytes_.push_back(static_cast<std::uint8_t>(pending_));
    pending_ = 0;
    used_ = 0;
  }
  void useCodes(std::vector<int> litlen, std::vector<int> distance) {
    litlenCodes_ = canonicalCodes(litlen);
    distanceCodes_ = canonicalCodes(distance);
    litlenLengths_ = std::move(litlen);
    distanceLengths_ = std::move(distance);
  }
  void put(const std::vector<int>& lengths, const std::vector<std::uint32_t>& codes, int s) {
    const auto i = static_cast<std::size_t>(s);
    if (i >= lengths.size() || lengths[i] == 0) {
      ADD_FAILURE() << "symbol " << s << " has no code";
      return;
    }
    code(codes[i], lengths[i]);
  }

  Bytes bytes_;
  std::uint32_t pending_ = 0;
  int used_ = 0;
  std::vector<int> litlenLengths_, distanceLengths_;
  std::vector<std::uint32_t> litlenCodes_, distanceCodes_;
};

// Bytes without repeats nearby, so that a match from the wrong place shows.
Bytes noise(std::size_t size) {
  Bytes data(size);
  std::uint32_t state = 12345;
  for (std::uint8_t& b : data) {
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return data;
}

Bytes slice(const Bytes& data, std::size_t from, std::size_t count) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
               data.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// One kind of damage: the blocks (the last one final), what libdeflate
// reads from them, zlib's reason for refusing them, and whether the first
// block's header tells, so that the fast path leaves the stream to zlib when
// the damaged block comes first.
struct LenientCase {
  std::string what;
  std::function<void(StreamWriter&)> write;
  Bytes content;
  std::string zlibReason;
  bool headerTells;
};

// Literal/length codes of two bits for 'A', end of block and the lengths 3
// and 258 (symbols 257 and 285).
const std::vector<int> kMatchLitlen = lengthsOf(286, {{'A', 2}, {256, 2}, {257, 2}, {285, 2}});
// Literal/length codes of one bit for 'A' and end of block.
const std::vector<int> kLiteralLitlen = lengthsOf(257, {{'A', 1}, {256, 1}});

std::vector<LenientCase> lenientCases() {
  std::vector<LenientCase> cases;
  const std::string tooMany = "too many length or distance symbols";
  const std::string badRepeat = "invalid bit length repeat";
  const std::string badLitlen = "invalid literal/length code";
  const std::string badDistance = "invalid distance code";

  // 1. More than 286 literal/length or 30 distance codes declared, unused.
  cases.push_back({"288 literal/length codes declared, 286 and 287 unused",
                   [](StreamWriter& w) {
                     w.dynamic(true, 288, 2,
                               lengthOps(lengthsOf(288, {{'A', 1}, {256, 1}})) + lengthOps({1, 1}));
                     w.symbol('A');
                     w.symbol(256);
                   },
                   text("A"), tooMany, true});
  cases.push_back({"32 distance codes declared, 30 and 31 unused",
                   [](StreamWriter& w) {
                     w.dynamic(
                         true, 257, 32,
                         lengthOps(kLiteralLitlen) + lengthOps(lengthsOf(32, {{0, 1}, {1, 1}})));
                     w.symbol('A');
                     w.symbol(256);
                   },
                   text("A"), tooMany, true});

  // 2. Code-length repeats that run past the declared codes.
  auto repeatPast = [&](std::string what, int distanceCount, std::vector<LengthOp> distanceOps) {
    cases.push_back({std::move(what),
                     [distanceCount, distanceOps](StreamWriter& w) {
                       w.dynamic(true, 257, distanceCount, lengthOps(kLiteralLitlen) + distanceOps);
                       w.symbol('A');
                       w.symbol(256);
                     },
                     text("A"), badRepeat, true});
  };
  repeatPast("16 repeating the last length 3 times, 2 past the end", 2, {{1}, {16, 3}});
  repeatPast("16 repeating the last length 6 times, 5 past the end", 2, {{1}, {16, 6}});
  repeatPast("17 giving 3 zeros, 1 past the end", 4, {{1}, {1}, {17, 3}});
  repeatPast("17 giving 3 zeros, 2 past the end", 3, {{1}, {1}, {17, 3}});
  repeatPast("17 giving 10 zeros, 9 past the end", 3, {{1}, {1}, {17, 10}});
  repeatPast("18 giving 11 zeros, 10 past the end", 3, {{1}, {1}, {18, 11}});
  repeatPast("18 giving 138 zeros, 137 past the end", 3, {{1}, {1}, {18, 138}});
  cases.push_back(
      {"18 giving zeros from the last literal/length code through every distance "
       "code and past the end",
       [](StreamWriter& w) {
         std::vector<LengthOp> ops = lengthOps(kLiteralLitlen);
         ops.push_back({18, 11});  // symbol 257 and both distance codes, 8 past
         w.dynamic(true, 258, 2, ops);
         w.symbol('A');
         w.symbol(256);
       },
       text("A"), badRepeat, true});

  // 3. A code with a single used symbol, of one bit, sent as 1 where the
  // code is 0.
  cases.push_back(
      {"a literal/length code of end of block alone, in one bit, sent as 1",
       [](StreamWriter& w) {
         w.dynamic(true, 257, 1, lengthOps(lengthsOf(257, {{256, 1}})) + lengthOps({1}));
         w.bits(1, 1);
       },
       Bytes{}, badLitlen, true});
  cases.push_back({"a distance code of distance 1 alone, in one bit, sent as 1",
                   [](StreamWriter& w) {
                     w.dynamic(true, 286, 1, lengthOps(kMatchLitlen) + lengthOps({1}));
                     w.symbol('A');
                     w.symbol(257);
                     w.bits(1, 1);
                     w.symbol(256);
                   },
                   text("AAAA"), badDistance, false});
  cases.push_back({"a distance code of symbol 5 alone (distances 7 and 8), in one bit, sent as 1",
                   [](StreamWriter& w) {
                     w.dynamic(true, 258, 6,
                               lengthOps(lengthsOf(258, {{'A', 2}, {'B', 2}, {256, 2}, {257, 2}})) +
                                   lengthOps(lengthsOf(6, {{5, 1}})));
                     for (int i = 0; i < 4; ++i) {
                       w.symbol('A');
                       w.symbol('B');
                     }
                     w.symbol(257);
                     w.bits(1, 1);  // the code
                     w.bits(1, 1);  // the extra bit: distance 8
                     w.symbol(256);
                   },
                   text("ABABABABABA"), badDistance, false});

  // 4. A length/distance pair with an empty distance code: libdeflate takes
  // one bit, whatever it is, for distance 1.
  for (const int distanceCount : {1, 30}) {
    for (const std::uint32_t bit : {0u, 1u}) {
      cases.push_back(
          {"an empty distance code of " + std::to_string(distanceCount) +
               " lengths, used with the bit " + std::to_string(bit),
           [distanceCount, bit](StreamWriter& w) {
             w.dynamic(true, 286, distanceCount,
                       lengthOps(kMatchLitlen) +
                           lengthOps(std::vector<int>(static_cast<std::size_t>(distanceCount), 0)));
             w.symbol('A');
             w.symbol(257);
             w.bits(bit, 1);
             w.symbol(256);
           },
           text("AAAA"), badDistance, false});
    }
  }

  // 5. Length symbols 286 and 287 (libdeflate: length 258, no extra bits)
  // and distance symbols 30 and 31 (libdeflate: as 29, 24577 and 13 extra
  // bits).
  for (const int s : {286, 287}) {
    cases.push_back({"fixed codes, length symbol " + std::to_string(s) + " at distance 1",
                     [s](StreamWriter& w) {
                       w.fixed(true);
                       w.symbol('A');
                       w.symbol(s);
                       w.distance(0);
                       w.symbol(256);
                     },
                     repeated('A', 259), badLitlen, false});
  }
  const Bytes before = noise(40000);
  for (const auto& symbolExtra : {std::pair{30, 5u}, std::pair{31, 8191u}}) {
    const int s = symbolExtra.first;
    const std::uint32_t extra = symbolExtra.second;
    const std::size_t offset = 24577 + extra;
    cases.push_back({"fixed codes after 40000 stored bytes, distance symbol " + std::to_string(s) +
                         " with extra bits " + std::to_string(extra),
                     [s, extra, before](StreamWriter& w) {
                       w.stored(false, before);
                       w.fixed(true);
                       w.symbol(257);
                       w.distance(s);
                       w.bits(extra, 13);
                       w.symbol(256);
                     },
                     before + slice(before, before.size() - offset, 3), badDistance, false});
  }
  cases.push_back({"dynamic codes, length symbols 286 and 287 used",
                   [](StreamWriter& w) {
                     w.dynamic(true, 288, 1,
                               lengthOps(lengthsOf(288, {{'A', 2}, {256, 2}, {286, 2}, {287, 2}})) +
                                   lengthOps({1}));
                     w.symbol('A');
                     w.symbol(286);
                     w.distance(0);
                     w.symbol(287);
                     w.distance(0);
                     w.symbol(256);
                   },
                   repeated('A', 1 + 258 + 258), tooMany, true});
  cases.push_back({"dynamic codes, distance symbols 30 and 31 used after 24769 bytes",
                   [](StreamWriter& w) {
                     w.dynamic(true, 286, 32,
                               lengthOps(kMatchLitlen) +
                                   lengthOps(lengthsOf(32, {{0, 1}, {30, 2}, {31, 2}})));
                     w.symbol('A');
                     for (int i = 0; i < 96; ++i) {
                       w.symbol(285);
                       w.distance(0);
                     }
                     w.symbol(257);
                     w.distance(30);
                     w.bits(0, 13);
                     w.symbol(257);
                     w.distance(31);
                     w.bits(100, 13);
                     w.symbol(256);
                   },
                   repeated('A', 1 + 96 * 258 + 3 + 3), tooMany, true});
  return cases;
}

// Each case as written, and once more behind a stored block: there the
// damaged block is not the first, no header of it is read, and libdeflate's
// reading stands in a build with the fast path.
struct Variant {
  std::string what;
  Bytes block;
  Bytes content;  // libdeflate's reading
  std::string zlibReason;
  bool toZlib;  // the fast path leaves it to zlib
};

std::vector<Variant> variants() {
  std::vector<Variant> out;
  const Bytes ahead = text("ahead");
  for (const LenientCase& c : lenientCases()) {
    StreamWriter first;
    c.write(first);
    out.push_back({c.what, first.finish(c.content), c.content, c.zlibReason, c.headerTells});
    StreamWriter behind;
    behind.stored(false, ahead);
    c.write(behind);
    out.push_back({c.what + ", behind a stored block", behind.finish(ahead + c.content),
                   ahead + c.content, c.zlibReason, false});
  }
  return out;
}

TEST(FastPath, ZlibSaysDataErrorForEveryLenientBlock) {
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.what);
    EXPECT_EQ(zlibReason(v.block), v.zlibReason);
    const Outcome zlib = outcomeOf(Path::kZlib, v.block, v.content.size() + 100);
    EXPECT_TRUE(zlib.failed);
    EXPECT_EQ(zlib.kind, "EZCompressionError");
    EXPECT_EQ(zlib.message, "data error");
  }
}

TEST(FastPath, KeepsLibdeflatesReadingOnlyWhereNoHeaderTells) {
  std::size_t kept = 0;
  std::size_t agreed = 0;
  for (const Variant& v : variants()) {
    std::vector<std::size_t> capacities = {v.content.size(), v.content.size() + 100};
    if (!v.content.empty()) {
      capacities.push_back(v.content.size() - 1);  // libdeflate wants room: zlib's answer
    }
    for (const std::size_t capacity : capacities) {
      SCOPED_TRACE(v.what + ", capacity " + std::to_string(capacity));
      const Outcome zlib = outcomeOf(Path::kZlib, v.block, capacity);
      const Outcome fast = outcomeOf(Path::kInflate, v.block, capacity);
      if (TALVOR_EXPECT_FAST_INFLATE && !v.toZlib && capacity >= v.content.size()) {
        EXPECT_FALSE(fast.failed) << fast;
        EXPECT_EQ(fast.kept, v.content);
        ++kept;
      } else {
        EXPECT_EQ(fast, zlib);
        ++agreed;
      }
    }
  }
  // Both kinds are there in a build with the fast path; none is kept
  // without it.
  EXPECT_EQ(kept > 0, TALVOR_EXPECT_FAST_INFLATE == 1);
  EXPECT_GT(agreed, 30u);
}

TEST(FastPath, CutLenientBlocksGetZlibsAnswer) {
  // Cut anywhere, the blocks fail on both paths alike, however much of the
  // header the fast path's look at it finds. Each cut is a buffer of its
  // own size, so the sanitizer builds catch a read past it; every header
  // here ends within 80 bytes.
  for (const Variant& v : variants()) {
    for (std::size_t length = 0; length < v.block.size(); ++length) {
      if (length > 80 && length + 8 < v.block.size()) {
        length = v.block.size() - 8;
      }
      SCOPED_TRACE(v.what + ", cut to " + std::to_string(length));
      const Bytes cut(v.block.begin(), v.block.begin() + static_cast<std::ptrdiff_t>(length));
      const Outcome zlib = outcomeOf(Path::kZlib, cut, v.content.size());
      EXPECT_TRUE(zlib.failed);
      EXPECT_EQ(outcomeOf(Path::kInflate, cut, v.content.size()), zlib);
    }
  }
}

TEST(FastPath, SoundTwinsOfTheLenientBlocksInflateOnBothPaths) {
  // The same blocks with the single codes sent as 0, repeats that end with
  // the codes and the largest counts the format allows: sound, and the same
  // on both paths. So the cases above differ from a sound block only where
  // they say.
  auto singleLitlen = [](StreamWriter& w) {
    w.dynamic(true, 257, 1, lengthOps(lengthsOf(257, {{256, 1}})) + lengthOps({1}));
    w.bits(0, 1);
  };
  auto singleDistance = [](StreamWriter& w) {
    w.dynamic(true, 286, 1, lengthOps(kMatchLitlen) + lengthOps({1}));
    w.symbol('A');
    w.symbol(257);
    w.bits(0, 1);
    w.symbol(256);
  };
  auto zerosToTheEnd = [](StreamWriter& w) {
    w.dynamic(true, 257, 5, lengthOps(kLiteralLitlen) + std::vector<LengthOp>{{1}, {1}, {17, 3}});
    w.symbol('A');
    w.symbol(256);
  };
  auto repeatToTheEnd = [](StreamWriter& w) {
    w.dynamic(true, 257, 4, lengthOps(kLiteralLitlen) + std::vector<LengthOp>{{2}, {16, 3}});
    w.symbol('A');
    w.symbol(256);
  };
  auto largestCounts = [](StreamWriter& w) {
    w.dynamic(true, 286, 30, lengthOps(kMatchLitlen) + lengthOps(lengthsOf(30, {{0, 1}, {29, 1}})));
    w.symbol('A');
    w.symbol(256);
  };
  // The header of the first is that of its lenient case, so the fast path
  // leaves it to zlib too (it holds nothing).
  struct Twin {
    std::function<void(StreamWriter&)> write;
    Bytes content;
    bool toZlib;
  };
  const Twin twins[] = {{singleLitlen, Bytes{}, true},
                        {singleDistance, text("AAAA"), false},
                        {zerosToTheEnd, text("A"), false},
                        {repeatToTheEnd, text("A"), false},
                        {largestCounts, text("A"), false}};
  for (const auto& [write, content, toZlib] : twins) {
    StreamWriter w;
    write(w);
    const Bytes block = w.finish(content);
    SCOPED_TRACE(::testing::PrintToString(block));
    EXPECT_EQ(zlibReason(block), "");
    const Outcome zlib = outcomeOf(Path::kZlib, block, content.size());
    EXPECT_FALSE(zlib.failed) << zlib;
    EXPECT_EQ(zlib.kept, content);
    EXPECT_EQ(outcomeOf(Path::kInflate, block, content.size()), zlib);
#if TALVOR_EXPECT_FAST_INFLATE
    EXPECT_EQ(firstBlockHeaderNeedsZlib(block), toZlib);
#else
    static_cast<void>(toZlib);
#endif
  }
}

TEST(FastPath, FirstHeadersThatBothRefuseFailAlike) {
  // Headers that libdeflate refuses as well; the fast path's look at the
  // first header stops at them and leaves them to zlib at once.
  std::vector<int> incomplete = StreamWriter::completeLengthCode();
  incomplete[12] = 0;
  std::vector<int> overSubscribed = StreamWriter::completeLengthCode();
  overSubscribed[13] = 4;
  const std::vector<LengthOp> ops = lengthOps(kLiteralLitlen) + lengthOps({1, 1});
  struct Refused {
    std::string what;
    std::function<void(StreamWriter&)> write;
    std::string zlibReason;
  };
  const Refused refused[] = {
      {"incomplete code-length code",
       [&](StreamWriter& w) { w.dynamic(true, 257, 2, ops, incomplete); },
       "invalid code lengths set"},
      {"over-subscribed code-length code",
       [&](StreamWriter& w) { w.dynamic(true, 257, 2, ops, overSubscribed); },
       "invalid code lengths set"},
      {"16 with nothing to repeat",
       [&](StreamWriter& w) {
         w.dynamic(true, 260, 2, std::vector<LengthOp>{{16, 3}} + ops);
       },
       "invalid bit length repeat"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    StreamWriter w;
    r.write(w);
    w.bits(0, 8);  // what follows the header does not matter
    const Bytes block = w.finish(text("A"));
    EXPECT_EQ(zlibReason(block), r.zlibReason);
    const Outcome zlib = outcomeOf(Path::kZlib, block, 1);
    EXPECT_EQ(zlib.message, "data error");
    EXPECT_EQ(outcomeOf(Path::kInflate, block, 1), zlib);
#if TALVOR_EXPECT_FAST_INFLATE
    EXPECT_TRUE(firstBlockHeaderNeedsZlib(block));
#endif
  }
}

#if TALVOR_EXPECT_FAST_INFLATE

TEST(FastPath, FirstHeaderLookSaysZlibExactlyForTheCasesThatSayIt) {
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.what);
    EXPECT_EQ(firstBlockHeaderNeedsZlib(v.block), v.toZlib);
  }
}

TEST(FastPath, FirstHeaderLookLeavesWhatEncodersWriteToLibdeflate) {
  // zlib's encoder at every level, strategy, window and memory setting, on
  // content from empty to several blocks: never sent to zlib for its header.
  std::vector<Bytes> contents = {Bytes{}, text("A"), repeated(0, 100000), noise(3000),
                                 test::patternPixels(256, 256)};
  Bytes mixed = noise(70000);
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    mixed[i] = i % 3000 < 1000 ? static_cast<std::uint8_t>(i / 700) : mixed[i] % 5;
  }
  contents.push_back(mixed);
  std::size_t streams = 0;
  for (const Bytes& content : contents) {
    for (const int level : {0, 1, 2, 4, 6, 9}) {
      for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
        for (const int windowBits : {9, 15}) {
          for (const int memLevel : {1, 9}) {
            z_stream zs;
            std::memset(&zs, 0, sizeof zs);
            ASSERT_EQ(deflateInit2(&zs, level, Z_DEFLATED, windowBits, memLevel, strategy), Z_OK);
            // zlib 1.2.13's bound is short for an empty stored stream.
            Bytes block(deflateBound(&zs, static_cast<uLong>(content.size())) + 64);
            zs.next_in = const_cast<Bytef*>(content.data());
            zs.avail_in = static_cast<uInt>(content.size());
            zs.next_out = block.data();
            zs.avail_out = static_cast<uInt>(block.size());
            ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
            block.resize(zs.total_out);
            deflateEnd(&zs);
            SCOPED_TRACE("level " + std::to_string(level) + ", strategy " +
                         std::to_string(strategy) + ", window " + std::to_string(windowBits) +
                         ", memLevel " + std::to_string(memLevel) + ", " +
                         std::to_string(content.size()) + " bytes");
            EXPECT_FALSE(firstBlockHeaderNeedsZlib(block));
            ++streams;
          }
        }
      }
    }
  }
  EXPECT_EQ(streams, 6u * 6u * 5u * 2u * 2u);
}

#endif  // TALVOR_EXPECT_FAST_INFLATE

}  // namespace
}  // namespace talvor
