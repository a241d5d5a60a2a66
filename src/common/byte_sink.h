// Where assembled output goes: a memory stream in tests, a file when saving.
#ifndef TALVOR_COMMON_BYTE_SINK_H_
#define TALVOR_COMMON_BYTE_SINK_H_

#include <cstddef>

namespace talvor {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends `count` bytes or raises the sink's own error.
  virtual void write(const void* data, std::size_t count) = 0;
};

}  // namespace talvor

#endif  // TALVOR_COMMON_BYTE_SINK_H_
