// The check that an action raises one of the converter's errors, of one kind
// and with one message.
#ifndef TALVOR_TESTS_SUPPORT_EXPECT_ERROR_H_
#define TALVOR_TESTS_SUPPORT_EXPECT_ERROR_H_

#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>
#include <utility>

#include "common/errors.h"

namespace talvor::test {

// Runs `action` and checks that it raises a talvor::Exception whose
// kindName() is `kind` and whose message() is `message`; returning without
// raising one is a failure. With a class other than Exception as `Raised`,
// the error must also be of that class or one derived from it:
//
//   expectError<EZLibError>(action, "EZCompressionError", "data error");
//
// Anything else that the action raises passes through to the test. Failures
// name the line of the call.
template <typename Raised = Exception, typename Action>
void expectError(Action&& action, std::string_view kind, std::string_view message,
                 const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  static_assert(std::is_base_of_v<Exception, Raised>, "Raised must be one of the error kinds");
  // The caller's file and line (std::source_location is not in every
  // compiler this builds with).
  const ::testing::ScopedTrace trace(file, line, "expectError");
  try {
    std::forward<Action>(action)();
    ADD_FAILURE() << "no error, expected " << kind << " \"" << message << "\"";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string_view(e.kindName()), kind);
    EXPECT_EQ(e.message(), message);
    if constexpr (!std::is_same_v<Raised, Exception>) {
      EXPECT_NE(dynamic_cast<const Raised*>(&e), nullptr)
          << e.kindName() << " is not of the class the test asks for";
    }
  }
}

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_EXPECT_ERROR_H_
