#include "common/console.h"

#include <cstring>
#include <utility>

namespace talvor {

std::string withControlBytesShown(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      c = '?';
    }
  }
  return shown;
}

std::size_t Console::roomFor(std::size_t length) {
  const std::size_t used = PendingText::published(pending_->counts.load(std::memory_order_relaxed));
  if (length <= PendingText::kCapacity - used) {
    return used;
  }
  flush();
  return length <= PendingText::kCapacity ? 0 : PendingText::kCapacity;
}

void Console::write(std::string_view text) {
  PendingText& pending = *pending_;
  const std::size_t used = roomFor(text.size());
  if (used == PendingText::kCapacity) {
    writer_(text.data(), text.size());
    return;
  }
  std::memcpy(pending.data + used, text.data(), text.size());
  // One store: the text that waited for `placed` no longer counts.
  pending.counts.store(used + text.size(), std::memory_order_release);
  pending.placed.store(false, std::memory_order_relaxed);
}

void Console::writeLineOnceSet(std::string_view text) {
  PendingText& pending = *pending_;
  pending.placed.store(false, std::memory_order_release);
  const std::size_t length = text.size() + 2;
  const std::size_t used = roomFor(length);
  if (used == PendingText::kCapacity) {
    return;  // too long to wait: only the line written after counts
  }
  std::memcpy(pending.data + used, text.data(), text.size());
  std::memcpy(pending.data + used + text.size(), "\r\n", 2);
  pending.counts.store(used | std::uint64_t{length} << 32, std::memory_order_release);
}

void Console::confirmLine() noexcept {
  PendingText& pending = *pending_;
  const std::uint64_t now = pending.counts.load(std::memory_order_relaxed);
  pending.counts.store(PendingText::published(now) + PendingText::waiting(now),
                       std::memory_order_release);
  pending.placed.store(false, std::memory_order_relaxed);
}

void Console::flush() {
  PendingText& pending = *pending_;
  const std::size_t size = PendingText::published(pending.counts.load(std::memory_order_relaxed));
  if (size == 0) {
    return;
  }
  int free = PendingText::kFree;
  while (!pending.owner.compare_exchange_weak(free, PendingText::kFlush)) {
    // A signal's handler hands the text over, and ends the process.
    free = PendingText::kFree;
  }
  // Emptied whether the device takes the text or not, so that a failed
  // flush is not repeated by the next one: the counts first, `written`
  // after (PendingText).
  struct Emptied {
    PendingText& pending;
    ~Emptied() {
      pending.counts.store(0);
      pending.placed.store(false);
      pending.written.store(0);
      int flushing = PendingText::kFlush;
      while (!pending.owner.compare_exchange_strong(flushing, PendingText::kFree)) {
        // A signal's handler has taken the text over, and ends the process:
        // nothing may write into the text meanwhile.
        flushing = PendingText::kFlush;
      }
    }
  } emptied{pending};
  if (textWriter_ != nullptr) {
    textWriter_(pending, size);
  } else {
    writer_(pending.data, size);
  }
}

}  // namespace talvor
