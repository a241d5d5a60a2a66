// The loops that move bytes through a FileSystem, the same on every system,
// and the report's code address.
#include <algorithm>

#include "common/errors.h"
#include "platform/file_system.h"
#include "platform/platform.h"

namespace talvor::platform {

std::uint32_t reportedCodeAddress(const void* address) noexcept {
  const auto base = reinterpret_cast<std::uintptr_t>(imageBase());
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  return static_cast<std::uint32_t>(at >= base ? at - base : at);
}

Status writeAll(FileSystem& files, NativeFile file, std::span<const ConstBytes> pieces,
                std::optional<std::uint64_t> offset) noexcept {
  ConstBytes batch[kPiecesPerWrite];
  while (!pieces.empty()) {
    std::size_t count = 0;
    for (; count < kPiecesPerWrite && !pieces.empty(); pieces = pieces.subspan(1)) {
      if (!pieces.front().empty()) {
        batch[count++] = pieces.front();
      }
    }
    // Short writes resume where they stopped, within a piece if need be.
    std::span<ConstBytes> left(batch, count);
    while (!left.empty()) {
      const IoResult written = files.writeGather(file, left, offset);
      if (!written.status.ok()) {
        return written.status;
      }
      if (offset) {
        *offset += written.count;
      }
      std::size_t done = written.count;
      while (!left.empty() && done >= left.front().size()) {
        done -= left.front().size();
        left = left.subspan(1);
      }
      if (!left.empty()) {
        left.front() = left.front().subspan(done);
      }
    }
  }
  return {};
}

void readExact(FileSystem& files, NativeFile file, void* buffer, std::size_t count,
               std::uint64_t offset) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (count > 0) {
    const IoResult read = files.readAt(file, out, count, offset);
    if (!read.status.ok() || read.count == 0) {
      throw streamReadError();
    }
    out += read.count;
    offset += read.count;
    count -= read.count;
  }
}

}  // namespace talvor::platform
