// The operating-system layer. Everything the converter needs from the system
// goes through this header; platform_posix.cpp and platform_win32.cpp
// implement it, and CMake builds the one that fits the target.
#ifndef TALVOR_PLATFORM_PLATFORM_H_
#define TALVOR_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_sink.h"
#include "common/path_rules.h"

namespace talvor::platform {

// Called once at start-up, before anything else of this layer: notes whether
// standard output is usable, fixes the code page's lead bytes, and makes
// failed writes come back as errors instead of signals.
void startProcess();

// The program's arguments, without its own name, counted up to the first
// empty one.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Path rules of this platform (delimiters, separator, lead bytes).
const PathStyle& pathStyle();

// The executable's file name without its directory.
std::string moduleName(const char* argv0);

// A code address as the error report shows it: its offset within the
// executable's image, so it stays the same from run to run.
std::uint32_t reportedCodeAddress(const void* address);

// Writes all `size` bytes to standard output; raises EInOutError with the
// system's error code mapped onto the report's codes.
void writeStandardOutput(const char* data, std::size_t size);

// Writes to standard error, ignoring any failure (last-resort diagnostics).
void writeStandardError(const char* data, std::size_t size) noexcept;

// Memory for the big buffers of a conversion (a loaded file, the pixel
// indices of an image), straight from the system: at least `size`
// uninitialised bytes, in large pages where the system has them, which makes
// the first touch of a big buffer much cheaper than in pages of 4 KiB. The
// memory of released buffers may be kept for later requests. `data` is null
// when the memory cannot be had; releaseLargeBuffer takes back exactly what
// allocateLargeBuffer gave.
struct LargeBuffer {
  void* data = nullptr;
  std::size_t length = 0;  // at least the size asked for
};
LargeBuffer allocateLargeBuffer(std::size_t size) noexcept;
void releaseLargeBuffer(LargeBuffer buffer) noexcept;

// Enumerates the regular, visible files that match a pattern whose last
// component may hold "*" and "?". Only names are returned, without the
// directory part.
class FileSearch {
 public:
  explicit FileSearch(const std::string& pattern);
  ~FileSearch();
  FileSearch(const FileSearch&) = delete;
  FileSearch& operator=(const FileSearch&) = delete;

  // Stores the next accepted entry's name and returns true, or returns false
  // when there is none left.
  bool next(std::string& name);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // the search handle, or null once closed
  bool havePending_ = false;
  std::string pending_;
#else
  std::vector<std::string> names_;
  std::size_t index_ = 0;
#endif
};

// An input file opened for reading, with writers shut out where the system
// allows it. Raises EFOpenError "Cannot open file <path>".
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::uint64_t size() const noexcept { return size_; }
  // Reads exactly `count` bytes at `offset`; raises EReadError
  // "Stream read error" when the file has fewer.
  void read(std::uint64_t offset, void* buffer, std::size_t count);

 private:
  std::uint64_t size_ = 0;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// An output file that appears under its final name only once complete: the
// data goes to a temporary file in the same directory, which commit() moves
// over the final name (replacing an existing file) and which is removed when
// the object dies uncommitted. Raises EFCreateError "Cannot create file
// <final path>" when the file cannot be created or put in place, and
// EWriteError "Stream write error" when a write fails.
class OutputFile final : public ByteSink {
 public:
  explicit OutputFile(const std::string& finalPath);
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const void* data, std::size_t count) override;
  // Where the system has gather writes (writev), one call for up to IOV_MAX
  // pieces at a time, with pieces of less than 1 KiB on average copied into
  // one buffer instead; elsewhere the pieces are copied into few writes.
  void writePieces(std::span<const ConstBytes> pieces) override;
  void commit();

 private:
  void discard() noexcept;

  std::string finalPath_;
  std::string tempPath_;
  bool open_ = false;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace talvor::platform

#endif  // TALVOR_PLATFORM_PLATFORM_H_
