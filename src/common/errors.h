// Error kinds of the converter.
//
// Every failure is raised as an object derived from Exception. It carries the
// kind's name (shown in the run's final report), a message and the code
// address at which it was raised. The first one that reaches the driver's
// top-level report ends the run. On the way, some are caught and carried on
// as they are: a streamed conversion keeps a failure to create or write its
// output until its block has inflated, and a conversion judges a file that
// holds less than its size says by its header (convert.cpp); the queue
// hands the failure of a file converted on another thread to the driver,
// which takes it in the order of the files (conversion_queue.cpp); the
// driver stops the queue when an output cannot be put in place, before it
// raises that failure again, and writes a report that the console cannot
// take to standard error (driver.cpp).
#ifndef TALVOR_COMMON_ERRORS_H_
#define TALVOR_COMMON_ERRORS_H_

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace talvor {

class Exception : public std::exception {
 public:
  // Not inlined, so that the return address it records is the code that
  // constructs the error, which is where it is raised.
  [[gnu::noinline]] explicit Exception(std::string message)
      : message_(std::move(message)), address_(__builtin_return_address(0)) {}
  ~Exception() override;

  // The kind's name, for instance "EFOpenError".
  virtual const char* kindName() const noexcept { return "Exception"; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // Code address of the call that raised the error.
  const void* address() const noexcept { return address_; }
  // Whether the failure came from a resource of the machine that ran out
  // (memory, room on the disk, open files), which another try may find
  // again, rather than from the file itself.
  bool isShortage() const noexcept { return shortage_; }
  void markShortage() noexcept { shortage_ = true; }

 protected:
  // For the kinds below, whose own constructor records the address.
  Exception(std::string message, const void* address);

 private:
  std::string message_;
  const void* address_;
  bool shortage_ = false;
};

// Whether a failure caught as `failure` is a shortage (Exception::isShortage(),
// or the general allocator's std::bad_alloc).
bool isShortage(const std::exception_ptr& failure) noexcept;

// Each kind has a constructor of its own, not inlined, that records its
// caller's address. An inherited constructor would not do: unoptimised, it
// is a function of its own that calls the base's constructor, so that the
// address recorded would lie in that function, the same for every kind
// derived from one base and wherever the error is raised.
#define TALVOR_ERROR_KIND(Name, Base)                                                     \
  class Name : public Base {                                                              \
   public:                                                                                \
    [[gnu::noinline]] explicit Name(std::string message)                                  \
        : Base(std::move(message), __builtin_return_address(0)) {}                        \
    const char* kindName() const noexcept override { return #Name; }                      \
                                                                                          \
   protected:                                                                             \
    Name(std::string message, const void* address) : Base(std::move(message), address) {} \
  }

TALVOR_ERROR_KIND(EZLibError, Exception);
TALVOR_ERROR_KIND(EZCompressionError, EZLibError);
TALVOR_ERROR_KIND(EStreamError, Exception);
TALVOR_ERROR_KIND(EFOpenError, EStreamError);
TALVOR_ERROR_KIND(EFCreateError, EStreamError);
TALVOR_ERROR_KIND(EReadError, EStreamError);
TALVOR_ERROR_KIND(EWriteError, EStreamError);
TALVOR_ERROR_KIND(EOutOfMemory, Exception);
TALVOR_ERROR_KIND(EInOutError, Exception);

#undef TALVOR_ERROR_KIND

// One helper per kind of failure, so each message is written once. They are
// always inlined, so the error is constructed, and its address taken, in the
// code that raises it: throw cannotOpenFile(path).
#define TALVOR_RAISED_HERE [[gnu::always_inline]] inline

TALVOR_RAISED_HERE EFOpenError cannotOpenFile(std::string_view path) {
  return EFOpenError("Cannot open file " + std::string(path));
}
TALVOR_RAISED_HERE EFCreateError cannotCreateFile(std::string_view path) {
  return EFCreateError("Cannot create file " + std::string(path));
}
TALVOR_RAISED_HERE EReadError streamReadError() {
  return EReadError("Stream read error");
}
TALVOR_RAISED_HERE EWriteError streamWriteError() {
  return EWriteError("Stream write error");
}
// The big buffers that hold a whole file or a whole image stand for growable
// memory streams and say so when they cannot be had.
TALVOR_RAISED_HERE EStreamError streamOutOfMemory() {
  EStreamError error("Out of memory while expanding memory stream");
  error.markShortage();
  return error;
}
// Any other memory that cannot be had: a copy buffer, zlib's state.
TALVOR_RAISED_HERE EOutOfMemory outOfMemory() {
  EOutOfMemory error("Out of memory");
  error.markShortage();
  return error;
}

#undef TALVOR_RAISED_HERE

// The system error codes that console errors have texts for; any other code
// reads "I/O error <code>".
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorTooManyOpenFiles = 4;
inline constexpr int kErrorAccessDenied = 5;
// The code of a standard output that cannot be had at all.
inline constexpr int kErrorNoStandardOutput = 105;

// Message of a console I/O error for a system error code.
std::string inOutErrorMessage(int code);

}  // namespace talvor

#endif  // TALVOR_COMMON_ERRORS_H_
