// Splitting of raw command lines into arguments.
#include "common/command_line.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace talvor
