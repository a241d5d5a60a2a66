#include "common/byte_sink.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/errors.h"

namespace talvor {
namespace {

constexpr std::size_t kGatherBuffer = 512 * 1024;

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

}  // namespace

void copyPieces(std::span<const ConstBytes> pieces, const std::function<void(ConstBytes)>& emit) {
  std::size_t total = 0;
  for (const ConstBytes& piece : pieces) {
    total += std::min(piece.size(), kGatherBuffer - total);
    if (total == kGatherBuffer) {
      break;
    }
  }
  if (total == 0) {
    return;
  }
  // Sized by what there is, up to the limit: small outputs go out in one
  // write from a small buffer.
  const std::unique_ptr<std::uint8_t, FreeDeleter> buffer(
      static_cast<std::uint8_t*>(std::malloc(total)));
  if (!buffer) {
    throw outOfMemory();
  }
  std::size_t used = 0;
  for (ConstBytes piece : pieces) {
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), total - used);
      std::memcpy(buffer.get() + used, piece.data(), n);
      used += n;
      piece = piece.subspan(n);
      if (used == total) {
        emit({buffer.get(), used});
        used = 0;
      }
    }
  }
  if (used > 0) {
    emit({buffer.get(), used});
  }
}

void ByteSink::writePieces(std::span<const ConstBytes> pieces) {
  copyPieces(pieces, [this](ConstBytes copied) { write(copied.data(), copied.size()); });
}

}  // namespace talvor
