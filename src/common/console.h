// Buffered console output. Lines end in CR LF on every platform, so that a
// run's transcript is the same bytes wherever it was made.
#ifndef TALVOR_COMMON_CONSOLE_H_
#define TALVOR_COMMON_CONSOLE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace talvor {

// `text` with every control byte (below 0x20, and 0x7F) shown as "?".
std::string withControlBytesShown(std::string_view text);

class Console {
 public:
  // Hands bytes to the device; raises EInOutError when it fails.
  using Writer = void (*)(const char* data, std::size_t size);

  // `terminal`: the device is a terminal, on which a file name must not move
  // the cursor, erase or forge lines.
  explicit Console(Writer writer, bool terminal = false) : writer_(writer), terminal_(terminal) {}

  void write(std::string_view text) { buffer_ += text; }
  // A file name, or a text that holds one (an error message), as this
  // console shows it: on a terminal with its control bytes as "?", elsewhere
  // (output redirected to a file or a pipe) exactly as it is.
  std::string shownName(std::string_view name) const {
    return terminal_ ? withControlBytesShown(name) : std::string(name);
  }
  void writeName(std::string_view name) { buffer_ += shownName(name); }
  void writeLine(std::string_view text) {
    buffer_ += text;
    buffer_ += "\r\n";
  }
  // Hands the buffered text to the device. The buffer is emptied first, so a
  // failed flush is not repeated by the next one.
  void flush();
  // Hands the buffered text to the device where it is watched as it comes
  // (a terminal), and elsewhere (a file, a pipe) only the first time, so
  // that a device that cannot be written ends a run before its first file,
  // and whenever kHeldBytes or more wait; flush() hands over the rest. The
  // text keeps its order either way.
  void flushWhenWatched() {
    if (terminal_ || !flushedOnce_ || buffer_.size() >= kHeldBytes) {
      flushedOnce_ = true;
      flush();
    }
  }
  // The most text that waits for a flush on a device that is not a
  // terminal: a page, which a pipe takes in one write, and a reader of a
  // pipe sees the lines come in pages rather than at the end.
  static constexpr std::size_t kHeldBytes = 4096;

 private:
  Writer writer_;
  bool terminal_;
  bool flushedOnce_ = false;
  std::string buffer_;
};

}  // namespace talvor

#endif  // TALVOR_COMMON_CONSOLE_H_
