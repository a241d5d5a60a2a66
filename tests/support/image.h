// Where the running executable's code lies, to check the addresses that the
// error report shows.
#ifndef TALVOR_TESTS_SUPPORT_IMAGE_H_
#define TALVOR_TESTS_SUPPORT_IMAGE_H_

#include <cstdint>

namespace talvor::test {

// The length of the executable's image from its first byte to the end of its
// code: every code address of the program, as an offset from the image's
// base, is below it.
std::uint64_t imageCodeSize() noexcept;

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_IMAGE_H_
