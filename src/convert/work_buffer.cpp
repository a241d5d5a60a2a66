#include "convert/work_buffer.h"

#include <cstdlib>
#include <utility>

#include "common/errors.h"

namespace talvor {

BufferPool::~BufferPool() {
  for (platform::LargeBuffer& b : kept_) {
    platform::releaseLargeBuffer(std::exchange(b, {}));
  }
}

namespace {

// Whether `bytes` more fit beside `used` within `limit`.
bool fits(std::uint64_t used, std::uint64_t bytes, std::uint64_t limit) noexcept {
  return bytes <= limit && used <= limit - bytes;
}

}  // namespace

void MemoryBudget::take(std::uint64_t bytes) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (used_ == 0 || fits(used_, bytes, limit_)) {
      used_ += bytes;
      return;
    }
    // The conversions under way give back their shares without waiting
    // for anything; what the held data takes comes back only in the run's
    // turn, which may wait for this very conversion.
    if (held_ > 0 && !fits(held_, bytes, limit_)) {
      throw MemoryRefused();
    }
    freed_.wait(hold);
  }
}

void MemoryBudget::give(std::uint64_t bytes) noexcept {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    used_ -= bytes;
  }
  freed_.notify_all();
}

void MemoryBudget::hold(std::uint64_t own, std::uint64_t bytes) {
  const std::lock_guard<std::mutex> guard(lock_);
  if (used_ != own && !fits(used_, bytes, limit_)) {
    throw MemoryRefused();
  }
  used_ += bytes;
  held_ += bytes;
}

void MemoryBudget::release(std::uint64_t bytes) noexcept {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    used_ -= bytes;
    held_ -= bytes;
  }
  freed_.notify_all();
}

platform::LargeBuffer BufferPool::take(std::size_t size) noexcept {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    platform::LargeBuffer* best = nullptr;
    for (platform::LargeBuffer& b : kept_) {
      if (b.data != nullptr && b.length >= size && (best == nullptr || b.length < best->length)) {
        best = &b;
      }
    }
    if (best != nullptr) {
      return std::exchange(*best, {});
    }
    for (platform::LargeBuffer& b : kept_) {
      platform::releaseLargeBuffer(std::exchange(b, {}));
    }
  }
  return platform::allocateLargeBuffer(size);
}

void BufferPool::give(platform::LargeBuffer buffer) noexcept {
  if (buffer.data == nullptr) {
    return;
  }
  if (buffer.length > kKeptLimit) {
    platform::releaseLargeBuffer(buffer);
    return;
  }
  const std::lock_guard<std::mutex> hold(lock_);
  platform::LargeBuffer* slot = nullptr;
  for (platform::LargeBuffer& b : kept_) {
    if (b.data == nullptr) {
      slot = &b;
      break;
    }
    if (b.length < buffer.length && (slot == nullptr || b.length < slot->length)) {
      slot = &b;
    }
  }
  if (slot == nullptr) {
    platform::releaseLargeBuffer(buffer);
    return;
  }
  platform::releaseLargeBuffer(std::exchange(*slot, buffer));
}

WorkBuffer::WorkBuffer(std::size_t size, BufferPool& pool) : size_(size) {
  void* p = nullptr;
  if (size >= kLargeThreshold) {
    const platform::LargeBuffer large = pool.take(size);
    p = large.data;
    mapped_ = large.length;
    pool_ = &pool;
  } else {
    p = std::malloc(size == 0 ? 1 : size);
  }
  if (p == nullptr) {
    size_ = 0;
    mapped_ = 0;
    pool_ = nullptr;
    throw streamOutOfMemory();
  }
  data_ = static_cast<std::uint8_t*>(p);
}

WorkBuffer::~WorkBuffer() {
  release();
}

WorkBuffer& WorkBuffer::operator=(WorkBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    pool_ = std::exchange(other.pool_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void WorkBuffer::release() noexcept {
  if (pool_ != nullptr) {
    pool_->give({data_, mapped_});
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  pool_ = nullptr;
  mapped_ = 0;
}

}  // namespace talvor
