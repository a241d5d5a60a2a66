#include "convert/work_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "common/errors.h"

namespace talvor {

BufferPool::~BufferPool() {
  releaseKept();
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

void BufferPool::releaseKept() noexcept {
  for (platform::LargeBuffer& b : kept_) {
    platform::releaseLargeBuffer(std::exchange(b, {}));
  }
  keptBytes_ = 0;
}

void BufferPool::giveBackKept() noexcept {
  const std::lock_guard<std::mutex> hold(lock_);
  releaseKept();
}

bool BufferPool::keepsAny() noexcept {
  const std::lock_guard<std::mutex> hold(lock_);
  return keptBytes_ > 0;
}

platform::LargeBuffer BufferPool::take(std::size_t size) noexcept {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    platform::LargeBuffer* best = nullptr;
    for (platform::LargeBuffer& b : kept_) {
      if (b.data != nullptr && b.length >= size && b.length / 2 <= size &&
          (best == nullptr || b.length < best->length)) {
        best = &b;
      }
    }
    if (best != nullptr) {
      keptBytes_ -= best->length;
      return std::exchange(*best, {});
    }
  }
  if (size > SIZE_MAX - (kGrain - 1)) {
    return {};
  }
  const std::size_t length = (size + kGrain - 1) / kGrain * kGrain;
  platform::LargeBuffer fresh = platform::allocateLargeBuffer(length);
  if (fresh.data == nullptr) {
    // What is kept must not make a file fail: try again without it.
    {
      const std::lock_guard<std::mutex> hold(lock_);
      releaseKept();
    }
    fresh = platform::allocateLargeBuffer(length);
  }
  return fresh;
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
  // Room for it once the shorter kept buffers are gone: a place, and the
  // kept bytes within their limit. Where there is none, nothing is given
  // back for it.
  std::size_t shorterBytes = 0;
  bool place = false;
  for (const platform::LargeBuffer& b : kept_) {
    place = place || b.data == nullptr || b.length < buffer.length;
    if (b.data != nullptr && b.length < buffer.length) {
      shorterBytes += b.length;
    }
  }
  if (!place || keptBytes_ - shorterBytes + buffer.length > kKeptBytes) {
    platform::releaseLargeBuffer(buffer);
    return;
  }
  // The shorter ones go, shortest first, until it has its room.
  for (;;) {
    platform::LargeBuffer* vacant = nullptr;
    platform::LargeBuffer* shortest = nullptr;
    for (platform::LargeBuffer& b : kept_) {
      if (b.data == nullptr) {
        vacant = &b;
      } else if (b.length < buffer.length && (shortest == nullptr || b.length < shortest->length)) {
        shortest = &b;
      }
    }
    if (vacant != nullptr && keptBytes_ + buffer.length <= kKeptBytes) {
      *vacant = buffer;
      keptBytes_ += buffer.length;
      return;
    }
    keptBytes_ -= shortest->length;
    platform::releaseLargeBuffer(std::exchange(*shortest, {}));
  }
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
    if (p == nullptr) {
      // What the pool keeps must not make a file fail: try again without.
      pool.giveBackKept();
      p = std::malloc(size == 0 ? 1 : size);
    }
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
