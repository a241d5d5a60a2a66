// The big working buffers of one conversion: the loaded file and the pixel
// indices, and the pool that keeps big ones for the next file.
#ifndef TALVOR_CONVERT_WORK_BUFFER_H_
#define TALVOR_CONVERT_WORK_BUFFER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <utility>

#include "platform/platform.h"

namespace talvor {

// Raised where a conversion cannot have its memory while outputs written in
// place hold their data for their turn: only the run, putting them in place
// in its order, frees that memory, so a wait for it could wait on the
// waiter itself. The queue converts the file again, alone, in its turn.
class MemoryRefused : public std::exception {
 public:
  const char* what() const noexcept override { return "memory held by outputs for their turn"; }
};

// Memory that the conversions from memory of all workers may hold at once,
// and the data of outputs written in place, held from their conversion to
// their turn. A conversion takes its share before it loads the file and
// gives it back when it is done; one that does not fit waits for others to
// finish. A share larger than the whole budget is taken when nothing else
// is held. No conversion waits for held data: one that the held data alone
// leaves too little is refused (MemoryRefused).
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit) noexcept : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A conversion's share: waits while conversions under way hold what it
  // lacks; raises MemoryRefused where, once they are done, the held data
  // would still leave too little.
  void take(std::uint64_t bytes);
  void give(std::uint64_t bytes) noexcept;
  // Data that an output holds until its turn, beside the share of `own`
  // bytes that its conversion has: taken where it fits, or where that share
  // is all that the budget holds; raises MemoryRefused otherwise, and never
  // waits.
  void hold(std::uint64_t own, std::uint64_t bytes);
  void release(std::uint64_t bytes) noexcept;

  // Bytes that the conversions of one run hold at most: with the pool's kept
  // buffers and the streamed conversions, a run stays within 256 MiB.
  static constexpr std::uint64_t kRunLimit = std::uint64_t{112} << 20;

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  const std::uint64_t limit_;
  std::uint64_t used_ = 0;  // the shares and the held data
  std::uint64_t held_ = 0;  // the held data
};

// A share of a budget, held for as long as the object lives, or none.
class MemoryShare {
 public:
  MemoryShare() = default;
  // A conversion's share (MemoryBudget::take()).
  MemoryShare(MemoryBudget& budget, std::uint64_t bytes) : budget_(&budget), bytes_(bytes) {
    budget.take(bytes);
  }
  // The data that an output holds until its turn, beside its conversion's
  // share `own` (MemoryBudget::hold()).
  static MemoryShare held(MemoryBudget& budget, const MemoryShare& own, std::uint64_t bytes) {
    budget.hold(own.bytes_, bytes);
    MemoryShare share;
    share.budget_ = &budget;
    share.bytes_ = bytes;
    share.held_ = true;
    return share;
  }
  ~MemoryShare() { drop(); }
  MemoryShare(MemoryShare&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)),
        bytes_(std::exchange(other.bytes_, 0)),
        held_(other.held_) {}
  MemoryShare& operator=(MemoryShare&& other) noexcept {
    if (this != &other) {
      drop();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
      held_ = other.held_;
    }
    return *this;
  }
  MemoryShare(const MemoryShare&) = delete;
  MemoryShare& operator=(const MemoryShare&) = delete;

 private:
  void drop() noexcept {
    if (budget_ != nullptr) {
      if (held_) {
        budget_->release(bytes_);
      } else {
        budget_->give(bytes_);
      }
      budget_ = nullptr;
    }
  }

  MemoryBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
  bool held_ = false;
};

// Big buffers released by one file, kept for the next one: the next file's
// buffers are mostly of the same sizes, so a run of like files maps and
// touches its buffers once instead of once per file. Where the system has
// no large pages for them (Windows), every fresh page costs a fault on its
// first touch, so the reuse matters most there. Fresh buffers are rounded up
// to whole kGrain so that a file a little bigger than the last still fits.
// A kept buffer serves only requests of at least half its length, so that a
// file's bytes do not take the pixel buffer that the next image needs. The
// kept buffers together stay within kKeptBytes, and none is longer than
// kKeptLimit. The workers of a run share one pool.
class BufferPool {
 public:
  BufferPool() = default;
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The shortest kept buffer that holds `size` bytes and is at most twice
  // as long, or fresh memory from the system; `data` is null when the
  // memory cannot be had even once the kept buffers are given back. The
  // memory is uninitialised: a kept buffer holds what its last user left in
  // it.
  platform::LargeBuffer take(std::size_t size) noexcept;
  // Keeps `buffer` where there is room for it, or where giving back shorter
  // kept buffers makes room; gives it back to the system otherwise.
  void give(platform::LargeBuffer buffer) noexcept;
  // Gives every kept buffer back to the system, so that what is kept never
  // makes a file fail for want of memory.
  void giveBackKept() noexcept;
  // Whether any buffer is kept now.
  bool keepsAny() noexcept;

  static constexpr std::size_t kKeptLimit = std::size_t{24} << 20;
  static constexpr std::size_t kKeptBytes = std::size_t{96} << 20;

 private:
  // The loaded file and the pixels, for every worker.
  static constexpr std::size_t kKeptBuffers = 16;
  static constexpr std::size_t kGrain = std::size_t{1} << 20;

  // Gives back every kept buffer; with the lock held.
  void releaseKept() noexcept;

  std::mutex lock_;
  platform::LargeBuffer kept_[kKeptBuffers] = {};
  std::size_t keptBytes_ = 0;
};

// A buffer of a fixed size, uninitialised, sized once from what the file's
// header and size tell. A big one (kLargeThreshold or more) comes from the
// pool; a smaller one from the general allocator. Raises EStreamError "Out
// of memory while expanding memory stream" when the memory cannot be had,
// as the growable memory stream that it stands for would.
class WorkBuffer {
 public:
  static constexpr std::size_t kLargeThreshold = std::size_t{4} << 20;

  WorkBuffer() = default;
  WorkBuffer(std::size_t size, BufferPool& pool);
  ~WorkBuffer();
  // Returning an image by value needs this, though the copy is always
  // elided; inline, so that it costs nothing where it is not called.
  WorkBuffer(WorkBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        pool_(std::exchange(other.pool_, nullptr)),
        mapped_(std::exchange(other.mapped_, 0)) {}
  WorkBuffer& operator=(WorkBuffer&& other) noexcept;
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;

  std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::span<std::uint8_t> bytes() const noexcept { return {data_, size_}; }

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  BufferPool* pool_ = nullptr;  // where a big buffer goes back; null for the allocator's memory
  std::size_t mapped_ = 0;      // the big buffer's length
};

}  // namespace talvor

#endif  // TALVOR_CONVERT_WORK_BUFFER_H_
