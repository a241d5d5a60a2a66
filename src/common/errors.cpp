#include "common/errors.h"

#include <utility>

namespace talvor {

Exception::Exception(std::string message, const void* address)
    : message_(std::move(message)), address_(address) {}

Exception::~Exception() = default;

std::string inOutErrorMessage(int code) {
  switch (code) {
    case kErrorFileNotFound:
      return "File not found";
    case kErrorPathNotFound:
      return "Invalid filename";
    case kErrorTooManyOpenFiles:
      return "Too many open files";
    case kErrorAccessDenied:
      return "File access denied";
    default:
      return "I/O error " + std::to_string(code);
  }
}

}  // namespace talvor
