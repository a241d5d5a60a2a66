// Allocations that fail on demand, for a test program whose sources include
// failing_allocations.cpp, which replaces the global operator new and
// operator delete (so no other program may have it): while a
// FailingAllocations is armed, the thread that armed it may allocate the
// number of times it was given, and every allocation after them raises
// std::bad_alloc. Other threads allocate as usual.
#ifndef TALVOR_TESTS_SUPPORT_FAILING_ALLOCATIONS_H_
#define TALVOR_TESTS_SUPPORT_FAILING_ALLOCATIONS_H_

#include "support/sanitizer.h"

namespace talvor::test {

// Whether allocations can be made to fail: not under ThreadSanitizer, whose
// runtime keeps its own operator new.
inline constexpr bool kAllocationsCanFail = !kThreadSanitized;

class FailingAllocations {
 public:
  explicit FailingAllocations(long count) noexcept;
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // The allocations made since it was armed with `count`, while none has
  // failed yet.
  long madeSince(long count) const noexcept;
};

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_FAILING_ALLOCATIONS_H_
