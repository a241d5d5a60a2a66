// Buffered console output. Lines end in CR LF on every platform, so that a
// run's transcript is the same bytes wherever it was made.
#ifndef TALVOR_COMMON_CONSOLE_H_
#define TALVOR_COMMON_CONSOLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace talvor {

// `text` with every control byte (below 0x20, and 0x7F) shown as "?".
std::string withControlBytesShown(std::string_view text);

// The text that waits in a console for its device, laid out so that a
// signal's handler may hand it over as the process ends: the bytes do not
// move while they wait, their count is published once they are written,
// and whoever hands them over (the console's flush, or the handler) takes
// `owner` first, so that no byte goes twice.
//
// A flush hands the text to the device in writes, and counts in `written`
// what the device has taken. While one of them is under way, `owner` is
// kWriting and the handler waits for it (the thread that writes lets no
// such signal in meanwhile); between two, the owner is kFlush, and a
// handler takes the text over from `written` on, where the flush stopped.
// Emptied, a text's counts go first and `written` after, and a handler
// reads them the other way round, so that it never finds bytes that went
// out counted again.
//
// After the published bytes, a text may wait that counts only once
// `placed` is set: a file's status, which the file's save sets in the same
// step as it puts the file in place, so that an output that a signal
// leaves has its line.
struct PendingText {
  static constexpr std::size_t kCapacity = 16384;
  enum Owner : int { kFree, kFlush, kWriting, kHandler };
  char data[kCapacity];
  // The published count in the low 32 bits, the length of the text that
  // waits for `placed` after it in the high ones.
  std::atomic<std::uint64_t> counts{0};
  std::atomic<bool> placed{false};
  std::atomic<int> owner{kFree};
  std::atomic<std::size_t> written{0};  // of the published text, by the flush under way

  static std::size_t published(std::uint64_t counts) noexcept { return counts & 0xFFFFFFFFu; }
  static std::size_t waiting(std::uint64_t counts) noexcept { return counts >> 32; }
  // What a handler hands over now.
  std::size_t toHandOver() const noexcept {
    const std::uint64_t now = counts.load(std::memory_order_acquire);
    return published(now) + (placed.load(std::memory_order_acquire) ? waiting(now) : 0);
  }
};

class Console {
 public:
  // Hands bytes to the device; raises EInOutError when it fails.
  using Writer = void (*)(const char* data, std::size_t size);
  // Hands the first `size` bytes of the text to the device from its
  // `written` on, each write under way with `owner` kWriting and counted in
  // `written` once the device has taken it (PendingText), so that a
  // signal's handler may take over where it stopped; raises EInOutError
  // when the device fails.
  using TextWriter = void (*)(PendingText& text, std::size_t size);

  // `terminal`: the device is a terminal, on which a file name must not move
  // the cursor, erase or forge lines. The console's text goes to the device
  // through `textWriter` where there is one, else through `writer` at once.
  explicit Console(Writer writer, bool terminal = false, TextWriter textWriter = nullptr)
      : writer_(writer),
        textWriter_(textWriter),
        terminal_(terminal),
        pending_(std::make_unique<PendingText>()) {}

  // Text waits in the console until a flush; where it would not fit, what
  // waits is flushed first (raising as flush() does), and a text longer than
  // the console holds goes to the device at once.
  void write(std::string_view text);
  // A file name, or a text that holds one (an error message), as this
  // console shows it: on a terminal with its control bytes as "?", elsewhere
  // (output redirected to a file or a pipe) exactly as it is.
  std::string shownName(std::string_view name) const {
    return terminal_ ? withControlBytesShown(name) : std::string(name);
  }
  void writeName(std::string_view name) { write(shownName(name)); }
  void writeLine(std::string_view text) {
    write(text);
    write("\r\n");
  }
  // The line's end `text` and CR LF, which count only once `placed()` is
  // set, until the next write, which writes them again or others.
  void writeLineOnceSet(std::string_view text);
  // Makes the line that waited for `placed()` count, as a write would.
  void confirmLine() noexcept;
  std::atomic<bool>& placed() noexcept { return pending_->placed; }
  // Hands the buffered text to the device. The buffer is emptied first, so a
  // failed flush is not repeated by the next one.
  void flush();
  // Hands the buffered text to the device where it is watched as it comes
  // (a terminal), and elsewhere (a file, a pipe) only the first time, so
  // that a device that cannot be written ends a run before its first file,
  // and whenever kHeldBytes or more wait; flush() hands over the rest. The
  // text keeps its order either way.
  void flushWhenWatched() {
    if (terminal_ || !flushedOnce_ ||
        PendingText::published(pending_->counts.load(std::memory_order_relaxed)) >= kHeldBytes) {
      flushedOnce_ = true;
      flush();
    }
  }
  // The most text that waits for a flush on a device that is not a
  // terminal: a page, which a pipe takes in one write, and a reader of a
  // pipe sees the lines come in pages rather than at the end.
  static constexpr std::size_t kHeldBytes = 4096;

  // What waits, for the process's handler of the signals that end it.
  PendingText& pending() noexcept { return *pending_; }

 private:
  // Where a text of `length` bytes goes in the pending text, once what
  // waits is flushed where it would not fit; kCapacity where it is longer
  // than the console holds.
  std::size_t roomFor(std::size_t length);

  Writer writer_;
  TextWriter textWriter_;
  bool terminal_;
  bool flushedOnce_ = false;
  std::unique_ptr<PendingText> pending_;
};

}  // namespace talvor

#endif  // TALVOR_COMMON_CONSOLE_H_
