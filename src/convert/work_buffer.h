// The big working buffers of one conversion: the loaded file and the pixel
// indices.
#ifndef TALVOR_CONVERT_WORK_BUFFER_H_
#define TALVOR_CONVERT_WORK_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace talvor {

// A buffer of a fixed size, uninitialised, sized once from what the file's
// header and size tell. A big one (4 MiB or more) comes from the platform's
// large-buffer memory, whose first touch is cheap and which is kept for the
// next file's buffers; a smaller one from the general allocator. Raises EStreamError "Out of memory
// while expanding memory stream" when the memory cannot be had, as the memory stream that it stands
// for would.
class WorkBuffer {
 public:
  static constexpr std::size_t kLargeThreshold = std::size_t{4} << 20;

  WorkBuffer() = default;
  explicit WorkBuffer(std::size_t size);
  ~WorkBuffer();
  WorkBuffer(WorkBuffer&& other) noexcept;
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
  std::size_t mapped_ = 0;  // the large buffer's length; 0 for the allocator's memory
};

}  // namespace talvor

#endif  // TALVOR_CONVERT_WORK_BUFFER_H_
