// Where a BMP goes as it is written: a file when saving, memory in tests.
#ifndef TALVOR_COMMON_BYTE_SINK_H_
#define TALVOR_COMMON_BYTE_SINK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace talvor {

using ConstBytes = std::span<const std::uint8_t>;

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends `count` bytes or raises the sink's own error.
  virtual void write(const void* data, std::size_t count) = 0;
  // Appends the pieces one after the other, as a write() of each would. This
  // default copies them into few write() calls (copyPieces()); a sink that
  // can hand many pieces to the system at once (a gather write) overrides it
  // and saves the copy.
  virtual void writePieces(std::span<const ConstBytes> pieces);
};

// Copies the pieces one after the other into a buffer of at most 512 KiB,
// sized by what there is, and hands `emit` each full buffer and the last
// one: small pieces go out in few calls. Raises EOutOfMemory when the buffer
// cannot be had.
void copyPieces(std::span<const ConstBytes> pieces, const std::function<void(ConstBytes)>& emit);

}  // namespace talvor

#endif  // TALVOR_COMMON_BYTE_SINK_H_
