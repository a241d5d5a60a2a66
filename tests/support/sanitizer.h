// Whether the tests run under AddressSanitizer, whose runtime reserves
// terabytes of address space and doubles the resident memory, so that
// address-space limits and memory bounds mean nothing.
#ifndef TALVOR_TESTS_SUPPORT_SANITIZER_H_
#define TALVOR_TESTS_SUPPORT_SANITIZER_H_

#if defined(__SANITIZE_ADDRESS__)
#define TALVOR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVOR_SANITIZED 1
#endif
#endif

namespace talvor::test {

#ifdef TALVOR_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_SANITIZER_H_
