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
  return PathStyle{"/", '/'};
}

inline PathStyle windowsStyle() {
  return PathStyle{"\\:/", '\\'};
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
