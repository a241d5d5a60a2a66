#include "common/memory_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/errors.h"

namespace talvor {

HeapBytes allocateBytes(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    throw EOutOfMemory(kOutOfMemory);
  }
  return HeapBytes(static_cast<std::uint8_t*>(p));
}

std::size_t MemoryStream::read(void* buffer, std::size_t count) noexcept {
  if (position_ < 0 || static_cast<std::uint64_t>(position_) >= size_) {
    return 0;
  }
  const auto start = static_cast<std::size_t>(position_);
  const std::size_t n = std::min(count, size_ - start);
  if (n > 0) {
    std::memcpy(buffer, data_.get() + start, n);
  }
  position_ += static_cast<std::int64_t>(n);
  return n;
}

void MemoryStream::write(const void* data, std::size_t count) {
  if (count == 0) {
    return;
  }
  if (position_ < 0) {
    throw EStreamError(kStreamOutOfMemory);
  }
  const auto start = static_cast<std::uint64_t>(position_);
  if (start > std::numeric_limits<std::size_t>::max() - count) {
    throw EStreamError(kStreamOutOfMemory);
  }
  const std::size_t end = static_cast<std::size_t>(start) + count;
  if (end > capacity_) {
    grow(end);
  }
  if (start > size_) {
    std::memset(data_.get() + size_, 0, static_cast<std::size_t>(start) - size_);
  }
  std::memcpy(data_.get() + start, data, count);
  size_ = std::max(size_, end);
  position_ = static_cast<std::int64_t>(end);
}

void MemoryStream::writePieces(std::span<const ConstBytes> pieces) {
  for (const ConstBytes& piece : pieces) {
    write(piece.data(), piece.size());
  }
}

void MemoryStream::reserve(std::size_t capacity) {
  if (capacity > capacity_) {
    void* p = std::realloc(data_.get(), capacity == 0 ? 1 : capacity);
    if (p == nullptr) {
      throw EStreamError(kStreamOutOfMemory);
    }
    (void)data_.release();
    data_.reset(static_cast<std::uint8_t*>(p));
    capacity_ = capacity;
  }
}

void MemoryStream::grow(std::size_t needed) {
  // Grow geometrically so that many small writes stay linear in total.
  std::size_t target = capacity_ < 4096 ? 4096 : capacity_;
  while (target < needed) {
    target = target > std::numeric_limits<std::size_t>::max() / 2 ? needed : target * 2;
  }
  reserve(target);
}

}  // namespace talvor
