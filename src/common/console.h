// Buffered console output. Lines end in CR LF on every platform, so that a
// run's transcript is the same bytes wherever it was made.
#ifndef TALVOR_COMMON_CONSOLE_H_
#define TALVOR_COMMON_CONSOLE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace talvor {

class Console {
 public:
  // Hands bytes to the device; raises EInOutError when it fails.
  using Writer = void (*)(const char* data, std::size_t size);

  explicit Console(Writer writer) : writer_(writer) {}

  void write(std::string_view text) { buffer_ += text; }
  void writeLine(std::string_view text) {
    buffer_ += text;
    buffer_ += "\r\n";
  }
  // Hands the buffered text to the device. The buffer is emptied first, so a
  // failed flush is not repeated by the next one.
  void flush();

 private:
  Writer writer_;
  std::string buffer_;
};

}  // namespace talvor

#endif  // TALVOR_COMMON_CONSOLE_H_
