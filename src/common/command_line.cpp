#include "common/command_line.h"

#include <cstddef>

namespace talvor {
namespace {

bool isSeparator(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// Reads the token that starts at or after `pos`; returns it (possibly empty)
// and leaves `pos` just after it.
std::string nextToken(std::string_view line, std::size_t& pos) {
  for (;;) {
    while (pos < line.size() && isSeparator(line[pos])) {
      ++pos;
    }
    if (pos + 1 < line.size() && line[pos] == '"' && line[pos + 1] == '"') {
      pos += 2;
    } else {
      break;
    }
  }
  std::string token;
  while (pos < line.size() && !isSeparator(line[pos])) {
    if (line[pos] == '"') {
      ++pos;
      while (pos < line.size() && line[pos] != '"') {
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

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
  std::size_t pos = 0;
  (void)nextToken(commandLine, pos);  // the program's own name
  std::vector<std::string> args;
  for (;;) {
    std::string token = nextToken(commandLine, pos);
    if (token.empty()) {
      return args;
    }
    args.push_back(std::move(token));
  }
}

}  // namespace talvor
