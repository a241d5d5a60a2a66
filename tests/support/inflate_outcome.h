// What one inflation gave, the bytes kept or the failure, as a value that
// tests compare between the inflation paths.
#ifndef TALVOR_TESTS_SUPPORT_INFLATE_OUTCOME_H_
#define TALVOR_TESTS_SUPPORT_INFLATE_OUTCOME_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "common/errors.h"
#include "support/bytes.h"

namespace talvor::test {

struct Outcome {
  bool failed = false;
  Bytes kept;
  std::string kind;
  std::string message;

  bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (o.failed) {
    return os << o.kind << " \"" << o.message << "\"";
  }
  return os << o.kept.size() << " bytes kept";
}

// `inflate(block, out)` into a buffer of `capacity` bytes.
template <typename Inflate>
Outcome outcomeOf(Inflate inflate, const Bytes& block, std::size_t capacity) {
  Outcome o;
  Bytes out(capacity, 0xA5);
  try {
    const std::size_t n = inflate(std::span<const std::uint8_t>(block), std::span(out));
    if (n > capacity) {
      ADD_FAILURE() << "kept " << n << " of a capacity of " << capacity;
      return o;
    }
    o.kept.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  } catch (const Exception& e) {
    o.failed = true;
    o.kind = e.kindName();
    o.message = e.message();
  }
  return o;
}

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_INFLATE_OUTCOME_H_
