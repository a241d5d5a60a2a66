// Error kinds of the converter.
//
// Every failure is raised as an object derived from Exception. It carries the
// kind's name (shown in the run's final report), a message and the code
// address at which it was raised. Nothing in the program catches these except
// the driver's top-level report, which ends the run.
#ifndef TALVOR_COMMON_ERRORS_H_
#define TALVOR_COMMON_ERRORS_H_

#include <exception>
#include <string>

namespace talvor {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message);
  ~Exception() override;

  // The kind's name, for instance "EFOpenError".
  virtual const char* kindName() const noexcept { return "Exception"; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // Code address of the call that raised the error.
  const void* address() const noexcept { return address_; }

 private:
  std::string message_;
  const void* address_;
};

#define TALVOR_ERROR_KIND(Name, Base)                                \
  class Name : public Base {                                         \
   public:                                                           \
    using Base::Base;                                                \
    const char* kindName() const noexcept override { return #Name; } \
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

// The messages that more than one place raises.
inline constexpr const char kStreamReadError[] = "Stream read error";
inline constexpr const char kStreamWriteError[] = "Stream write error";
inline constexpr const char kStreamOutOfMemory[] = "Out of memory while expanding memory stream";
inline constexpr const char kOutOfMemory[] = "Out of memory";

// Message of a console I/O error for a system error code (2 to 5 have their
// own texts, any other code reads "I/O error <code>").
std::string inOutErrorMessage(int code);

}  // namespace talvor

#endif  // TALVOR_COMMON_ERRORS_H_
