// MemoryStream: a growable in-memory byte buffer with a size and a position.
#ifndef TALVOR_COMMON_MEMORY_STREAM_H_
#define TALVOR_COMMON_MEMORY_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>

#include "common/byte_sink.h"

namespace talvor {

// Heap memory released with free(); its contents start uninitialised, so a
// large buffer costs no page until it is written.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
using HeapBytes = std::unique_ptr<std::uint8_t[], FreeDeleter>;

// Allocates `size` uninitialised bytes; raises EOutOfMemory when that fails.
HeapBytes allocateBytes(std::size_t size);

class MemoryStream final : public ByteSink {
 public:
  MemoryStream() = default;
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  // A moved-from stream is empty, like a new one.
  MemoryStream(MemoryStream&& other) noexcept { *this = std::move(other); }
  MemoryStream& operator=(MemoryStream&& other) noexcept {
    if (this != &other) {
      data_ = std::move(other.data_);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      position_ = std::exchange(other.position_, 0);
    }
    return *this;
  }

  // Reads up to `count` bytes at the position into `buffer` and advances the
  // position; returns how many were read (0 at or past the end).
  std::size_t read(void* buffer, std::size_t count) noexcept;
  // Writes `count` bytes at the position, growing the stream as needed; the
  // gap left by a position past the end reads as zero bytes. Raises
  // EStreamError when the buffer cannot grow.
  void write(const void* data, std::size_t count) override;
  // Positions past the end are allowed; a negative position reads nothing.
  void seek(std::int64_t position) noexcept { position_ = position; }
  std::int64_t position() const noexcept { return position_; }
  std::size_t size() const noexcept { return size_; }

  // Makes room for `capacity` bytes in one allocation (EStreamError when that
  // fails), so that the writes that follow never reallocate.
  void reserve(std::size_t capacity);
  std::size_t capacity() const noexcept { return capacity_; }
  // Direct access for code that fills the buffer in place: after writing into
  // data()[size() .. capacity()), `commit(n)` extends the size by n bytes.
  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  void commit(std::size_t count) noexcept { size_ += count; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }

 private:
  void grow(std::size_t needed);

  HeapBytes data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::int64_t position_ = 0;
};

}  // namespace talvor

#endif  // TALVOR_COMMON_MEMORY_STREAM_H_
