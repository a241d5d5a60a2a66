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

std::string temporaryPathFor(std::string_view finalPath, unsigned long processId, unsigned counter,
                             const PathStyle& style) {
  const std::size_t dirLength = directoryPartLength(finalPath, style);
  std::string result(finalPath.substr(0, dirLength));
  result += '.';
  result += finalPath.substr(dirLength);
  result += '.' + std::to_string(processId) + '.' + std::to_string(counter) + ".tmp";
  return result;
}

}  // namespace talvor
