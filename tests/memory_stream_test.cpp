// Reading, writing, seeking and direct filling of MemoryStream.
#include "common/memory_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"

namespace talvor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes at the stream's current position, so a test that wants another place seeks first. The
// text's size is passed, so no terminating zero reaches the stream.
void writeText(MemoryStream& stream, const std::string& text) {
  stream.write(text.data(), text.size());
}

// Copies from the first byte up to the size, wherever the position stands, and leaves the position
// alone, so a test can check it between two writes.
Bytes contents(const MemoryStream& stream) {
  return Bytes(stream.bytes().begin(), stream.bytes().end());
}

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Reads from the current position and cuts the result to the count the stream reports. A short
// read gives a shorter string, and a count larger than what was really copied would show as '#'
// characters.
std::string readText(MemoryStream& stream, std::size_t count) {
  std::string buffer(count, '#');
  buffer.resize(stream.read(buffer.data(), count));
  return buffer;
}

TEST(MemoryStream, StartsEmpty) {
  MemoryStream stream;
  EXPECT_EQ(stream.size(), 0u);
  EXPECT_EQ(stream.position(), 0);
  // The marker shows that a read of nothing leaves the caller's memory as it was.
  char byte = 'x';
  EXPECT_EQ(stream.read(&byte, 1), 0u);
  EXPECT_EQ(byte, 'x');
  EXPECT_TRUE(stream.bytes().empty());
}

TEST(MemoryStream, WriteAdvancesAndGrows) {
  MemoryStream stream;
  writeText(stream, "abc");
  EXPECT_EQ(stream.size(), 3u);
  EXPECT_EQ(stream.position(), 3);
  writeText(stream, "de");
  EXPECT_EQ(stream.size(), 5u);
  EXPECT_EQ(stream.position(), 5);
  EXPECT_EQ(contents(stream), bytesOf("abcde"));
}

TEST(MemoryStream, ReadReturnsWhatIsThereAndAdvances) {
  MemoryStream stream;
  writeText(stream, "abcdef");
  // The write left the position at 6, the end; without this seek the first read would return
  // nothing.
  stream.seek(0);
  EXPECT_EQ(readText(stream, 2), "ab");
  EXPECT_EQ(stream.position(), 2);
  // From position 2 only 4 of the 100 bytes asked for exist, so 4 are returned and the position
  // becomes 6.
  EXPECT_EQ(readText(stream, 100), "cdef");
  EXPECT_EQ(stream.position(), 6);
  // At the end: nothing, and the position stays.
  EXPECT_EQ(readText(stream, 1), "");
  EXPECT_EQ(stream.position(), 6);
  // In the middle, bytes are available, so the empty result below comes from the zero count and
  // not from the end.
  stream.seek(3);
  EXPECT_EQ(readText(stream, 0), "");
  EXPECT_EQ(stream.position(), 3);
}

TEST(MemoryStream, ReadPastTheEndReturnsNothing) {
  MemoryStream stream;
  writeText(stream, "abc");
  stream.seek(10);
  EXPECT_EQ(readText(stream, 4), "");
  // The position is not pulled back to the size of 3.
  EXPECT_EQ(stream.position(), 10);
  EXPECT_EQ(stream.size(), 3u);
}

TEST(MemoryStream, NegativePositionReadsNothing) {
  MemoryStream stream;
  writeText(stream, "abc");
  stream.seek(-1);
  EXPECT_EQ(stream.position(), -1);
  EXPECT_EQ(readText(stream, 4), "");
  EXPECT_EQ(stream.position(), -1);
  // The lowest position there is: its negation does not fit the type, so a range check that
  // negated it would overflow.
  stream.seek(INT64_MIN);
  EXPECT_EQ(readText(stream, 4), "");
}

TEST(MemoryStream, WriteAtANegativePositionFailsAndChangesNothing) {
  MemoryStream stream;
  writeText(stream, "abc");
  stream.seek(-2);
  try {
    writeText(stream, "xy");
    // FAIL() records the failure and returns from the test; it does not throw, so the handler
    // below sees only the stream's error.
    FAIL() << "no error";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.kindName(), "EStreamError");
  }
  EXPECT_EQ(contents(stream), bytesOf("abc"));
}

TEST(MemoryStream, WriteOverwritesInTheMiddle) {
  MemoryStream stream;
  writeText(stream, "abcdef");
  stream.seek(2);
  writeText(stream, "XY");
  // The write covers offsets 2 and 3 and ends inside the 6 bytes, so the size stays.
  EXPECT_EQ(stream.position(), 4);
  EXPECT_EQ(stream.size(), 6u);
  EXPECT_EQ(contents(stream), bytesOf("abXYef"));
  // A write that runs over the end extends the stream.
  stream.seek(5);
  // Offsets 5 to 7 are written: 'f' is replaced and the size grows from 6 to 8.
  writeText(stream, "123");
  EXPECT_EQ(contents(stream), bytesOf("abXYe123"));
}

TEST(MemoryStream, SeekPastTheEndThenWriteZeroFillsTheGap) {
  MemoryStream stream;
  writeText(stream, "ab");
  stream.seek(6);
  writeText(stream, "z");
  EXPECT_EQ(stream.size(), 7u);
  EXPECT_EQ(stream.position(), 7);
  EXPECT_EQ(contents(stream), (Bytes{'a', 'b', 0, 0, 0, 0, 'z'}));
}

TEST(MemoryStream, GapIsZeroEvenWhereTheBufferHeldOtherBytes) {
  MemoryStream stream;
  stream.reserve(64);
  // Bytes beyond the size that were never committed are not content.
  std::memset(stream.data(), 0xAA, 64);
  // Offset 40 lies inside the 64 reserved bytes, so the write has room without new memory, and the
  // zeros must replace the 0xAA bytes already there.
  stream.seek(40);
  writeText(stream, "z");
  ASSERT_EQ(stream.size(), 41u);
  Bytes expected(41, 0);
  expected[40] = 'z';
  EXPECT_EQ(contents(stream), expected);
}

TEST(MemoryStream, EmptyWritePastTheEndChangesNothing) {
  MemoryStream stream;
  writeText(stream, "ab");
  stream.seek(100);
  // With no bytes to write, the gap from 2 to 100 is not filled either, and the null source is
  // accepted.
  stream.write(nullptr, 0);
  EXPECT_EQ(stream.size(), 2u);
  EXPECT_EQ(stream.position(), 100);
}

TEST(MemoryStream, ManySmallWritesKeepEveryByte) {
  MemoryStream stream;
  Bytes expected;
  for (std::size_t i = 0; i < 100000; ++i) {
    // i * 31 alone repeats its low byte every 256 steps; adding i >> 8 shifts each block by one,
    // so bytes 0 and 256 are 0 and 1, and a lost or swapped block shows.
    const auto byte = static_cast<std::uint8_t>(i * 31 + (i >> 8));
    stream.write(&byte, 1);
    expected.push_back(byte);
  }
  EXPECT_EQ(contents(stream), expected);
  EXPECT_GE(stream.capacity(), stream.size());
}

TEST(MemoryStream, ReserveThenFillInPlaceAndCommit) {
  MemoryStream stream;
  stream.reserve(100);
  EXPECT_GE(stream.capacity(), 100u);
  EXPECT_EQ(stream.size(), 0u);
  ASSERT_NE(stream.data(), nullptr);
  std::memcpy(stream.data(), "hello", 5);
  // Committing adds to the size but leaves the position at 0, which is why the read below starts
  // at 'h' without a seek.
  stream.commit(5);
  EXPECT_EQ(stream.size(), 5u);
  EXPECT_EQ(stream.position(), 0);
  EXPECT_EQ(contents(stream), bytesOf("hello"));
  EXPECT_EQ(readText(stream, 10), "hello");
  // A second fill goes on after the committed bytes.
  std::memcpy(stream.data() + stream.size(), " you", 4);
  // The count is added to the size, not a new total: 5 + 4 = 9.
  stream.commit(4);
  EXPECT_EQ(contents(stream), bytesOf("hello you"));
  // Writing at the end goes on from there, without moving the buffer.
  const std::uint8_t* before = stream.data();
  stream.seek(static_cast<std::int64_t>(stream.size()));
  writeText(stream, "!");
  // Ten bytes fit in the 100 reserved, so the pointer taken before the write still holds.
  EXPECT_EQ(stream.data(), before);
  EXPECT_EQ(contents(stream), bytesOf("hello you!"));
}

TEST(MemoryStream, ReserveNeverShrinksOrLosesContent) {
  MemoryStream stream;
  writeText(stream, "abc");
  const std::size_t capacity = stream.capacity();
  stream.reserve(1);
  EXPECT_EQ(stream.capacity(), capacity);
  stream.reserve(capacity + 100000);
  EXPECT_GE(stream.capacity(), capacity + 100000);
  EXPECT_EQ(contents(stream), bytesOf("abc"));
}

TEST(MemoryStream, MoveTakesTheContent) {
  MemoryStream a;
  writeText(a, "abc");
  MemoryStream b(std::move(a));
  EXPECT_EQ(contents(b), bytesOf("abc"));
  EXPECT_EQ(b.position(), 3);
  MemoryStream c;
  writeText(c, "old");
  c = std::move(b);
  EXPECT_EQ(contents(c), bytesOf("abc"));
}

TEST(MemoryStream, MovedFromStreamIsEmptyAndUsable) {
  MemoryStream a;
  writeText(a, "abc");
  MemoryStream b(std::move(a));
  // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is under test.
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.position(), 0);
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_TRUE(a.bytes().empty());
  char byte = 'x';
  EXPECT_EQ(a.read(&byte, 1), 0u);
  writeText(a, "de");
  EXPECT_EQ(contents(a), bytesOf("de"));
  MemoryStream c;
  c = std::move(a);
  EXPECT_EQ(a.size(), 0u);
  writeText(a, "f");
  // Also proves the position was reset: had it stayed at 2, two zero bytes would come before 'f'.
  EXPECT_EQ(contents(a), bytesOf("f"));
  // NOLINTEND(bugprone-use-after-move)
  EXPECT_EQ(contents(c), bytesOf("de"));
  // Writing to the emptied source twice has not touched what the other streams took from it.
  EXPECT_EQ(contents(b), bytesOf("abc"));
}

TEST(AllocateBytes, GivesUsableMemoryEvenForZero) {
  HeapBytes none = allocateBytes(0);
  EXPECT_NE(none.get(), nullptr);
  HeapBytes some = allocateBytes(1000);
  ASSERT_NE(some.get(), nullptr);
  std::memset(some.get(), 7, 1000);
  EXPECT_EQ(some[999], 7);
}

}  // namespace
}  // namespace talvor
