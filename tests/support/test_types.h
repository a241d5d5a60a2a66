// Small shared test helpers: the path styles of each platform, and a sink
// that records what is written to it.
#ifndef TALVOR_TESTS_SUPPORT_TEST_TYPES_H_
#define TALVOR_TESTS_SUPPORT_TEST_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/byte_sink.h"
#include "common/path_rules.h"

namespace talvor::test {

inline PathStyle posixStyle() {
  return PathStyle{"/", '/', {}};
}

inline PathStyle windowsStyle() {
  return PathStyle{"\\:/", '\\', {}};
}

// The Windows style under code page 932, whose lead bytes are 0x81 to 0x9F
// and 0xE0 to 0xFC.
inline PathStyle cp932Style() {
  PathStyle style = windowsStyle();
  for (int b = 0x81; b <= 0x9F; ++b) {
    style.leadByte[static_cast<std::size_t>(b)] = true;
  }
  for (int b = 0xE0; b <= 0xFC; ++b) {
    style.leadByte[static_cast<std::size_t>(b)] = true;
  }
  return style;
}

// Records the bytes and the size of every plain write; pieces written
// through it go through ByteSink's own copying.
class RecordingSink final : public ByteSink {
 public:
  void write(const void* data, std::size_t count) override {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + count);
    writes.push_back(count);
  }
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> writes;
};

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_TEST_TYPES_H_
