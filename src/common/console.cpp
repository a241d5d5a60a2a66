#include "common/console.h"

#include <utility>

namespace talvor {

void Console::flush() {
  if (buffer_.empty()) {
    return;
  }
  std::string pending;
  pending.swap(buffer_);
  writer_(pending.data(), pending.size());
}

}  // namespace talvor
