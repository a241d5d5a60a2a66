#include "common/path_rules.h"

namespace talvor {
namespace {

// Calls visit(index, byte) for every byte of `path` that starts a character
// (single bytes and lead bytes), skipping the trail bytes of double-byte
// characters.
template <typename Visit>
void forEachCharacter(std::string_view path, const PathStyle& style, Visit visit) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    visit(i, path[i]);
    if (style.leadByte[byte] && i + 1 < path.size()) {
      ++i;
    }
  }
}

bool isDelimiter(char c, const PathStyle& style) {
  return style.delimiters.find(c) != std::string_view::npos;
}

}  // namespace

std::size_t directoryPartLength(std::string_view path, const PathStyle& style) {
  std::size_t length = 0;
  forEachCharacter(path, style, [&](std::size_t i, char c) {
    if (isDelimiter(c, style)) {
      length = i + 1;
    }
  });
  return length;
}

std::string_view fileNamePart(std::string_view path, const PathStyle& style) {
  return path.substr(directoryPartLength(path, style));
}

std::string changeExtension(std::string_view name, std::string_view extension,
                            const PathStyle& style) {
  std::size_t dot = std::string_view::npos;
  forEachCharacter(name, style, [&](std::size_t i, char c) {
    if (c == '.') {
      dot = i;
    } else if (isDelimiter(c, style)) {
      dot = std::string_view::npos;
    }
  });
  std::string result(name.substr(0, dot));
  result += extension;
  return result;
}

std::string withTrailingSeparator(std::string_view directory, const PathStyle& style) {
  std::string result(directory);
  if (result.empty() || result.back() != style.separator) {
    result += style.separator;
  }
  return result;
}

std::string temporaryName(std::uint64_t random) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = ".";
  for (int shift = 60; shift >= 0; shift -= 4) {
    name += kDigits[(random >> shift) & 0xF];
  }
  name += ".tmp";
  return name;
}

}  // namespace talvor
