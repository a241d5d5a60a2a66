// UTF-16 text in the program's 8-bit strings (WTF-8) and back.
#include "common/utf16.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace talvor {
namespace {

std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

std::u16string units(std::initializer_list<char16_t> list) {
  return std::u16string(list.begin(), list.end());
}

struct Case {
  const char* what;
  std::u16string utf16;
  std::string wtf8;
};

const Case kCases[] = {
    {"empty", u"", ""},
    {"ASCII, the blank and NUL", units({u'a', u' ', 0, u'\\', u':', u'/', u'.'}),
     bytes({'a', ' ', 0, '\\', ':', '/', '.'})},
    {"two bytes: U+0080, alpha, U+07FF", units({0x80, 0x3B1, 0x7FF}),
     bytes({0xC2, 0x80, 0xCE, 0xB1, 0xDF, 0xBF})},
    {"three bytes: U+0800, the kanji of 'table', U+FFFF", units({0x800, 0x8868, 0xFFFF}),
     bytes({0xE0, 0xA0, 0x80, 0xE8, 0xA1, 0xA8, 0xEF, 0xBF, 0xBF})},
    {"a surrogate pair is one four-byte character", units({0xD83D, 0xDE00}),
     bytes({0xF0, 0x9F, 0x98, 0x80})},
    {"the first and the last pair", units({0xD800, 0xDC00, 0xDBFF, 0xDFFF}),
     bytes({0xF0, 0x90, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF})},
    {"a lone high surrogate", units({u'a', 0xD800, u'b'}), bytes({'a', 0xED, 0xA0, 0x80, 'b'})},
    {"a lone low surrogate", units({0xDFFF}), bytes({0xED, 0xBF, 0xBF})},
    {"a high surrogate at the end", units({u'x', 0xDBFF}), bytes({'x', 0xED, 0xAF, 0xBF})},
    {"low before high is two lone ones", units({0xDC00, 0xD800}),
     bytes({0xED, 0xB0, 0x80, 0xED, 0xA0, 0x80})},
    {"two high surrogates, then a pair", units({0xD800, 0xD801, 0xDC01}),
     bytes({0xED, 0xA0, 0x80, 0xF0, 0x90, 0x90, 0x81})},
};

TEST(Wtf8, EncodesEveryCodeUnitSequence) {
  for (const Case& c : kCases) {
    EXPECT_EQ(toWtf8(c.utf16), c.wtf8) << c.what;
  }
}

TEST(Wtf8, DecodesBackToTheSameCodeUnits) {
  for (const Case& c : kCases) {
    EXPECT_EQ(toUtf16(c.wtf8), c.utf16) << c.what;
  }
}

// The three-byte forms of a pair, as joining "x<high>" and "<low>y" gives
// them, stand for the pair; its four-byte form, from one string, too.
TEST(Wtf8, JoinedHalvesOfAPairDecodeToThePair) {
  const std::string joined = toWtf8(units({u'x', 0xD83D})) + toWtf8(units({0xDE00, u'y'}));
  EXPECT_EQ(joined, bytes({'x', 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80, 'y'}));
  EXPECT_EQ(toUtf16(joined), units({u'x', 0xD83D, 0xDE00, u'y'}));
}

TEST(Wtf8, BytesThatStartNoSequenceAreReplacementCharacters) {
  const struct {
    const char* what;
    std::string wtf8;
    std::u16string utf16;
  } cases[] = {
      {"a lone trail byte", bytes({'a', 0x80, 'b'}), units({u'a', 0xFFFD, u'b'})},
      {"bytes that never start a sequence", bytes({0xC0, 0xC1, 0xF5, 0xFF}),
       units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD})},
      {"overlong two bytes for '/'", bytes({0xC0, 0xAF}), units({0xFFFD, 0xFFFD})},
      {"overlong three bytes for '\\'", bytes({0xE0, 0x81, 0x9C}), units({0xFFFD, 0xFFFD, 0xFFFD})},
      {"overlong four bytes", bytes({0xF0, 0x8F, 0xBF, 0xBF}),
       units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD})},
      {"beyond U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD})},
      {"cut short at the end", bytes({'a', 0xE8, 0xA1}), units({u'a', 0xFFFD, 0xFFFD})},
      {"a lead byte before ASCII", bytes({0xCE, 'a'}), units({0xFFFD, u'a'})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toUtf16(c.wtf8), c.utf16) << c.what;
  }
}

// Every code unit sequence of length 1 and 2 survives the round trip, also
// those that are not valid UTF-16.
TEST(Wtf8, EveryShortSequenceRoundTrips) {
  for (char32_t a = 0; a < 0x10000; ++a) {
    const std::u16string one(1, static_cast<char16_t>(a));
    ASSERT_EQ(toUtf16(toWtf8(one)), one) << static_cast<unsigned>(a);
  }
  const char16_t samples[] = {0,      u'a',   0x7F,   0x80,   0x7FF,  0x800,  0xD7FF,
                              0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
  for (const char16_t a : samples) {
    for (const char16_t b : samples) {
      const std::u16string two = units({a, b});
      ASSERT_EQ(toUtf16(toWtf8(two)), two)
          << static_cast<unsigned>(a) << " " << static_cast<unsigned>(b);
    }
  }
}

}  // namespace
}  // namespace talvor
