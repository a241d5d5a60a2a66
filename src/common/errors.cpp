#include "common/errors.h"

#include <new>
#include <utility>

namespace talvor {

Exception::Exception(std::string message, const void* address)
    : message_(std::move(message)), address_(address) {}

Exception::~Exception() = default;

bool isShortage(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    return e.isShortage();
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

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
