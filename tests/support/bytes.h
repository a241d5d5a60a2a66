// The byte buffer of the test support: files, blocks, pixels and palettes.
#ifndef TALVOR_TESTS_SUPPORT_BYTES_H_
#define TALVOR_TESTS_SUPPORT_BYTES_H_

#include <cstdint>
#include <vector>

namespace talvor::test {

using Bytes = std::vector<std::uint8_t>;

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_BYTES_H_
