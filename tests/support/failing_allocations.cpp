#include "support/failing_allocations.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#include "support/sanitizer.h"

namespace {

constexpr long kNoFailure = -1;
// Allocations this thread may still make, or kNoFailure.
thread_local long allocationsLeft = kNoFailure;

}  // namespace

namespace talvor::test {

FailingAllocations::FailingAllocations(long count) noexcept {
  allocationsLeft = count;
}

FailingAllocations::~FailingAllocations() {
  allocationsLeft = kNoFailure;
}

long FailingAllocations::madeSince(long count) const noexcept {
  return count - allocationsLeft;
}

}  // namespace talvor::test

// The replacements, from the C library's allocator. The array forms and the
// sized ones come here too, so that every form of delete matches its new.
// ThreadSanitizer's runtime has every form of its own in one piece, which
// these would clash with: there, allocations do not fail.
#ifndef TALVOR_THREAD_SANITIZED
void* operator new(std::size_t size) {
  if (allocationsLeft == 0) {
    throw std::bad_alloc();
  }
  if (allocationsLeft > 0) {
    --allocationsLeft;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
#endif  // TALVOR_THREAD_SANITIZED
