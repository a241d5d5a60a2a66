#include "support/transcript.h"

#include <algorithm>
#include <filesystem>
#include <regex>

namespace talvor::test {

std::string maskAddress(const std::string& out) {
  static const std::regex address(" at [0-9A-F]{8}\\.\n");
  return std::regex_replace(out, address, " at ADDRESS.\n");
}

std::string report(const std::string& kind, const std::string& message) {
  return "Exception " + kind + " in module " + kModule + " at ADDRESS.\n" + message + "\r\n";
}

std::vector<std::string> sortedNamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace talvor::test
