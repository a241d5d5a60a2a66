// The conversion in memory, for the tests, the fuzzer and the benchmarks: a
// sink that keeps what it is given, and the converter's pieces put together
// as convertFile puts them, without the files.
#ifndef TALVOR_TESTS_SUPPORT_IN_MEMORY_H_
#define TALVOR_TESTS_SUPPORT_IN_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_sink.h"
#include "convert/convert.h"
#include "convert/packed_image.h"
#include "convert/work_buffer.h"
#include "inflate/inflater.h"

namespace talvor::test {

// Keeps every byte written to it; pieces are appended as they are, with no
// copy in between.
class MemorySink final : public ByteSink {
 public:
  void write(const void* data, std::size_t count) override {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + count);
  }
  void writePieces(std::span<const ConstBytes> pieces) override {
    for (const ConstBytes& piece : pieces) {
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
  }
  std::size_t size() const noexcept { return bytes.size(); }
  void clear() noexcept { bytes.clear(); }

  std::vector<std::uint8_t> bytes;
};

// One inflater for every block of a test program, as a run keeps one: no
// block's answer may depend on the blocks, good or bad, that came before it.
inline Inflater& sharedInflater() {
  static Inflater inflater;
  return inflater;
}

// A block inflated by the shared inflater, the fast path first (in a build
// that has one), or by zlib alone.
inline std::size_t inflateBlock(std::span<const std::uint8_t> block, std::span<std::uint8_t> out) {
  return sharedInflater().inflate(block, out);
}
inline std::size_t inflateBlockZlib(std::span<const std::uint8_t> block,
                                    std::span<std::uint8_t> out) {
  return sharedInflater().inflateWithZlib(block, out);
}

// Converts a whole packed image file held in memory, with the state that a
// run keeps from one file to the next: false when the file is rejected,
// otherwise the BMP has been written to `sink`. Failures are raised as in
// convertFile.
class MemoryConverter {
 public:
  bool convert(std::span<const std::uint8_t> file, ByteSink& sink) {
    const PackedImageHeader header = parsePackedImageHeader(file);
    if (!isAcceptedPackedImage(header, file.size())) {
      return false;
    }
    const DecodedImage image = decodePackedImage(file, header, inflater, buffers);
    writeBmp(image, sink);
    return true;
  }

  Inflater inflater;
  BufferPool buffers;
};

// The same with a converter of its own, made for this one file.
inline bool convertInMemory(std::span<const std::uint8_t> file, ByteSink& sink) {
  return MemoryConverter().convert(file, sink);
}

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_IN_MEMORY_H_
