#include "convert/work_buffer.h"

#include <cstdlib>
#include <utility>

#include "common/errors.h"
#include "platform/platform.h"

namespace talvor {

WorkBuffer::WorkBuffer(std::size_t size) : size_(size) {
  void* p = nullptr;
  if (size >= kLargeThreshold) {
    const platform::LargeBuffer large = platform::allocateLargeBuffer(size);
    p = large.data;
    mapped_ = large.length;
  } else {
    p = std::malloc(size == 0 ? 1 : size);
  }
  if (p == nullptr) {
    size_ = 0;
    mapped_ = 0;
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
      mapped_(std::exchange(other.mapped_, 0)) {}

WorkBuffer& WorkBuffer::operator=(WorkBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void WorkBuffer::release() noexcept {
  if (mapped_ > 0) {
    platform::releaseLargeBuffer({data_, mapped_});
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace talvor
