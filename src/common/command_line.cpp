#include "common/command_line.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace talvor {
namespace {

// The rules work on single bytes or on UTF-16 code units alike: every
// character they look at is below 0x80.
template <typename Char>
bool isSeparator(Char c) {
  return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(c)) <= 0x20;
}

// Reads the token that starts at or after `pos`; returns it (possibly empty)
// and leaves `pos` just after it.
template <typename Char>
std::basic_string<Char> nextToken(std::basic_string_view<Char> line, std::size_t& pos) {
  constexpr Char kQuote = '"';
  for (;;) {
    while (pos < line.size() && isSeparator(line[pos])) {
      ++pos;
    }
    if (pos + 1 < line.size() && line[pos] == kQuote && line[pos + 1] == kQuote) {
      pos += 2;
    } else {
      break;
    }
  }
  std::basic_string<Char> token;
  while (pos < line.size() && !isSeparator(line[pos])) {
    if (line[pos] == kQuote) {
      ++pos;
      while (pos < line.size() && line[pos] != kQuote) {
        token += line[pos++];
      }
      if (pos < line.size()) {
        ++pos;  // the closing quote
      }
    } else {
      token += line[pos++];
    }
  }
  return token;
}

template <typename Char>
std::vector<std::basic_string<Char>> split(std::basic_string_view<Char> commandLine) {
  std::size_t pos = 0;
  (void)nextToken(commandLine, pos);  // the program's own name
  std::vector<std::basic_string<Char>> args;
  for (;;) {
    std::basic_string<Char> token = nextToken(commandLine, pos);
    if (token.empty()) {
      return args;
    }
    args.push_back(std::move(token));
  }
}

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
  return split(commandLine);
}

std::vector<std::u16string> splitCommandLine(std::u16string_view commandLine) {
  return split(commandLine);
}

}  // namespace talvor
