#include "common/path_rules.h"

namespace talvor {
namespace {

bool isDelimiter(char c, const PathStyle& style) {
  return style.delimiters.find(c) != std::string_view::npos;
}

}  // namespace

std::size_t directoryPartLength(std::string_view path, const PathStyle& style) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (isDelimiter(path[i], style)) {
      length = i + 1;
    }
  }
  return length;
}

std::string_view fileNamePart(std::string_view path, const PathStyle& style) {
  return path.substr(directoryPartLength(path, style));
}

std::string changeExtension(std::string_view name, std::string_view extension,
                            const PathStyle& style) {
  std::size_t dot = std::string_view::npos;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.') {
      dot = i;
    } else if (isDelimiter(name[i], style)) {
      dot = std::string_view::npos;
    }
  }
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

std::string folderOfDirectoryPart(std::string_view directory, const PathStyle& style) {
  if (directory.empty()) {
    return ".";
  }
  const std::string_view folder = directory.substr(0, directory.size() - 1);
  if (directory.back() == ':' || folder.empty() || isDelimiter(folder.back(), style)) {
    return std::string(directory);
  }
  return std::string(folder);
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
