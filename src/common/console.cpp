#include "common/console.h"

#include <utility>

namespace talvor {

std::string withControlBytesShown(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      c = '?';
    }
  }
  return shown;
}

void Console::flush() {
  if (buffer_.empty()) {
    return;
  }
  std::string pending;
  pending.swap(buffer_);
  writer_(pending.data(), pending.size());
}

}  // namespace talvor
