// Matching of file names against patterns with "*" and "?".
#include "common/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace talvor {
namespace {

struct MatchCase {
  std::string pattern;
  std::string name;
  bool matches;
};

const MatchCase kWildcardCases[] = {
    // Empty pattern and empty name.
    MatchCase{"", "", true}, MatchCase{"", "a", false}, MatchCase{"*", "", true},
    MatchCase{"**", "", true}, MatchCase{"?", "", false}, MatchCase{"*?", "", false},
    MatchCase{"a", "", false},

    // Literal bytes.
    MatchCase{"a.img", "a.img", true}, MatchCase{"a.img", "a.im", false},
    MatchCase{"a.im", "a.img", false}, MatchCase{"a.img", "b.img", false},

    // "*": any run, also none.
    MatchCase{"*", "anything.at.all", true}, MatchCase{"*.img", "x.img", true},
    MatchCase{"*.img", ".img", true}, MatchCase{"*.img", "x.img.bak", false},
    MatchCase{"*.img", "ximg", false}, MatchCase{"a*", "a", true}, MatchCase{"a*", "abc", true},
    MatchCase{"a*", "ba", false}, MatchCase{"*a", "ba", true}, MatchCase{"*a", "ab", false},
    MatchCase{"a*b", "ab", true}, MatchCase{"a*b", "aXYZb", true},
    MatchCase{"a*b", "aXYZbc", false}, MatchCase{"a*b*c", "aXbYc", true},
    MatchCase{"a*b*c", "acb", false}, MatchCase{"*.*", "noext", false},
    MatchCase{"*.*", "a.b", true}, MatchCase{"a**b", "ab", true},
    // The star must give back bytes it first took.
    MatchCase{"*ab", "aab", true}, MatchCase{"*aab", "aaab", true},
    MatchCase{"*abc*abd", "abcabcabd", true}, MatchCase{"*abc*abd", "abcabcab", false},

    // "?": exactly one byte.
    MatchCase{"?", "a", true}, MatchCase{"?", "ab", false}, MatchCase{"a?c", "abc", true},
    MatchCase{"a?c", "ac", false}, MatchCase{"???", "abc", true}, MatchCase{"????", "abc", false},
    MatchCase{"?.img", "1.img", true}, MatchCase{"*?", "a", true}, MatchCase{"?*", "a", true},
    MatchCase{"?*?", "a", false}, MatchCase{"*?.img", ".img", false},
    MatchCase{"*?.img", "a.img", true}, MatchCase{"img.00?", "img.001", true},

    // Case-sensitive.
    MatchCase{"*.img", "x.IMG", false}, MatchCase{"A", "a", false}, MatchCase{"a", "A", false},

    // Bytes of 0x80 and above are bytes like any other, and "?" takes one
    // byte, not one double-byte character.
    MatchCase{"\xE9*", "\xE9t\xE9", true}, MatchCase{"?", "\xE9", true},
    MatchCase{"??", "\x83\x5C", true}, MatchCase{"?", "\x83\x5C", false},
    MatchCase{"*\x5C", "\x83\x5C", true}, MatchCase{"\xFF", "\x7F", false},

    // No other byte is special.
    MatchCase{"[ab]", "a", false}, MatchCase{"[ab]", "[ab]", true}, MatchCase{"[!a]", "b", false},
    MatchCase{"a\\*", "a\\bc", true}, MatchCase{"a\\*", "a*", false},
    MatchCase{"{a,b}", "a", false}, MatchCase{"+.^$()|", "+.^$()|", true},
    MatchCase{"a.c", "abc", false}};

TEST(WildcardMatch, MatchesByteWise) {
  for (const MatchCase& c : kWildcardCases) {
    EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.matches)
        << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
  }
}

TEST(WildcardMatch, ManyStarsAgainstALongNameFinish) {
  const std::string as(10000, 'a');
  EXPECT_FALSE(wildcardMatch("*a*a*a*a*a*a*b", as));
  EXPECT_TRUE(wildcardMatch("*a*a*a*a*a*a*b", as + "b"));
  EXPECT_FALSE(wildcardMatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", as));
  EXPECT_FALSE(wildcardMatch("*?*?*?*?*?*?*?*?*b", as));
  EXPECT_TRUE(wildcardMatch("*" + std::string(5000, 'a'), as));
  EXPECT_FALSE(wildcardMatch("*" + std::string(5000, 'a') + "b", as));
  EXPECT_TRUE(wildcardMatch(std::string(10000, '?'), as));
  EXPECT_FALSE(wildcardMatch(std::string(10001, '?'), as));
}

}  // namespace
}  // namespace talvor
