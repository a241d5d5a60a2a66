// Splitting of raw command lines into arguments.
#include "common/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace talvor {
namespace {

struct SplitCase {
  const char* what;
  std::string line;
  std::vector<std::string> args;
};

// The line as raw bytes, for cases with control and high bytes.
std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

const SplitCase kSplitCommandLineCases[] = {
    // The program's own name is never an argument.
    SplitCase{"empty line", "", {}}, SplitCase{"program only", "prog", {}},
    SplitCase{"program and blanks", "prog   \t ", {}},
    SplitCase{"two arguments", "prog *.img out", {"*.img", "out"}},
    SplitCase{"leading blanks", "  \tprog a b", {"a", "b"}},
    SplitCase{"quoted program name with spaces",
              "\"C:\\Program Files\\t2b\\prog.exe\" *.img out",
              {"*.img", "out"}},
    SplitCase{
        "quoted program name runs on after its quote", "\"C:\\a b\\prog.exe\"x a b", {"a", "b"}},
    SplitCase{"three or more arguments keep their order",
              "prog first second third fourth",
              {"first", "second", "third", "fourth"}},

    // Separators: every byte of value 0x20 or less.
    SplitCase{"tab", "prog\ta\tb", {"a", "b"}},
    SplitCase{"CR LF", "prog\r\na\r\nb\r\n", {"a", "b"}},
    SplitCase{"runs of mixed separators", "prog \t\r\n a \n\t b", {"a", "b"}},
    SplitCase{"control bytes 0x01 and 0x1F",
              bytes({'p', 0x01, 'a', 0x1F, 'b', 0x0B, 'c', 0x0C, 'd'}),
              {"a", "b", "c", "d"}},
    SplitCase{"NUL and 0x20", bytes({'p', 0x00, 'a', 0x20, 'b', 0x00}), {"a", "b"}},
    SplitCase{
        "0x7F is not a separator", bytes({'p', ' ', 'a', 0x7F, 'b'}), {bytes({'a', 0x7F, 'b'})}},
    SplitCase{"bytes of 0x80 and above are not separators",
              bytes({'p', ' ', 0x80, 'a', 0xA0, 'b', 0xFF, ' ', 0x83, 0x5C, '.', 'i'}),
              {bytes({0x80, 'a', 0xA0, 'b', 0xFF}), bytes({0x83, 0x5C, '.', 'i'})}},

    // Quoted runs.
    SplitCase{"quoted run in the middle of an argument", "prog a\"b c\"d", {"ab cd"}},
    SplitCase{"quoted argument with spaces",
              "prog \"my files\\*.img\" \"out dir\"",
              {"my files\\*.img", "out dir"}},
    SplitCase{"separators of every kind inside quotes", "prog \"a\tb\r\nc\" d", {"a\tb\r\nc", "d"}},
    SplitCase{"several quoted runs in one argument", "prog \"a\"b\"c\"", {"abc"}},
    SplitCase{"quote pair inside an argument is dropped", "prog a\"\"b c", {"ab", "c"}},
    SplitCase{
        "unterminated quote runs to the end", "prog *.img \"out dir  x", {"*.img", "out dir  x"}},
    SplitCase{"unterminated quote at the end of an argument", "prog ab\"", {"ab"}},
    SplitCase{"backslash is no escape", "prog a\\\"b c\" d", {"a\\b c", "d"}},
    SplitCase{"backslash before a closing quote", "prog \"out\\\" x", {"out\\", "x"}},
    SplitCase{"quoted blank is an argument", "prog \" \" x", {" ", "x"}},

    // Empty quoted arguments are no arguments.
    SplitCase{"pattern followed by an empty quoted argument", "prog *.img \"\"", {"*.img"}},
    SplitCase{"empty quoted argument before another", "prog \"\" b", {"b"}},
    SplitCase{"several empty quoted arguments", "prog \"\" \"\"  \"\" x y", {"x", "y"}},
    SplitCase{"empty quotes at the start of an argument", "prog \"\"b c", {"b", "c"}},
    SplitCase{"four quotes", "prog \"\"\"\"", {}},
    SplitCase{"empty quotes then a quoted run", "prog \"\"\"a b\"", {"a b"}},

    // Counting stops at the first empty argument.
    SplitCase{"a lone quote at the end is an empty argument", "prog a \"", {"a"}},
    SplitCase{"a lone quote only", "prog \"", {}}};

TEST(SplitCommandLine, GivesTheExpectedArguments) {
  for (const SplitCase& c : kSplitCommandLineCases) {
    EXPECT_EQ(splitCommandLine(c.line), c.args) << c.what;
  }
}

// Each byte as the code unit of the same value.
std::u16string widened(std::string_view bytes) {
  std::u16string units;
  for (const char b : bytes) {
    units += static_cast<char16_t>(static_cast<unsigned char>(b));
  }
  return units;
}

std::vector<std::u16string> widened(const std::vector<std::string>& list) {
  std::vector<std::u16string> units;
  for (const std::string& item : list) {
    units.push_back(widened(item));
  }
  return units;
}

// The UTF-16 splitter follows the same rules, code unit by code unit.
TEST(SplitWideCommandLine, GivesTheArgumentsOfTheByteTable) {
  for (const SplitCase& c : kSplitCommandLineCases) {
    EXPECT_EQ(splitCommandLine(widened(c.line)), widened(c.args)) << c.what;
  }
}

struct WideSplitCase {
  const char* what;
  std::u16string line;
  std::vector<std::u16string> args;
};

const WideSplitCase kWideOnlyCases[] = {
    // Only the code unit decides, never its low byte: U+0120 ends in 0x20,
    // U+0122 in the double quote's 0x22.
    WideSplitCase{"U+0120 is not a separator", u"prog a\u0120b c", {u"a\u0120b", u"c"}},
    WideSplitCase{"U+0109 is not a separator", u"prog a\u0109b", {u"a\u0109b"}},
    WideSplitCase{"U+0122 is not a quote", u"prog \u0122a b\u0122", {u"\u0122a", u"b\u0122"}},
    WideSplitCase{"U+2022 is not a quote", u"prog a\u2022 b", {u"a\u2022", u"b"}},
    // Blanks beyond ASCII are characters of the argument.
    WideSplitCase{"no-break, ideographic and next-line spaces",
                  u"prog a\u00A0b\u3000c\u0085d e",
                  {u"a\u00A0b\u3000c\u0085d", u"e"}},
    WideSplitCase{
        "fullwidth quote is a character", u"prog \uFF02a b\uFF02", {u"\uFF02a", u"b\uFF02"}},
    // Names in any script, with quotes and separators as in ASCII.
    WideSplitCase{"Greek and Japanese arguments",
                  u"prog \"\u03B1\u03B2 \u03B3\\*.img\" \u65E5\u672C",
                  {u"\u03B1\u03B2 \u03B3\\*.img", u"\u65E5\u672C"}},
    // Surrogates, paired or not, pass through as they are.
    WideSplitCase{"a surrogate pair", u"prog \U0001F600.img out", {u"\U0001F600.img", u"out"}},
    WideSplitCase{
        "unpaired surrogates",
        std::u16string(u"prog a") + char16_t{0xD800} + u" " + char16_t{0xDC00} + u"b",
        {std::u16string(u"a") + char16_t{0xD800}, char16_t{0xDC00} + std::u16string(u"b")}},
};

TEST(SplitWideCommandLine, TakesEveryCodeUnitAboveTheBlankAsACharacter) {
  for (const WideSplitCase& c : kWideOnlyCases) {
    EXPECT_EQ(splitCommandLine(c.line), c.args) << c.what;
  }
}

}  // namespace
}  // namespace talvor
