#include "convert/work_buffer.h"

#include <cstdlib>
#include <utility>

#include "common/errors.h"
#include "platform/platform.h"

namespace talvor {

WorkBuffer::WorkBuffer(std::size_t size) : size_(size), large_(size >= kLargeThreshold) {
  void* p = large_ ? platform::allocateLargeBuffer(size) : std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    throw EStreamError(kStreamOutOfMemory);
  }
  data_ = static_cast<std::uint8_t*>(p);
}

WorkBuffer::~WorkBuffer() {
  release();
}

WorkBuffer::WorkBuffer(WorkBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      large_(std::exchange(other.large_, false)) {}

WorkBuffer& WorkBuffer::operator=(WorkBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    large_ = std::exchange(other.large_, false);
  }
  return *this;
}

void WorkBuffer::release() noexcept {
  if (large_) {
    platform::releaseLargeBuffer(data_, size_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  large_ = false;
}

}  // namespace talvor
