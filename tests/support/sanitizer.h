// Whether the tests run under AddressSanitizer or ThreadSanitizer, whose
// runtimes reserve terabytes of address space and multiply the resident
// memory, so that address-space limits and memory bounds mean nothing; and
// whether under ThreadSanitizer.
#ifndef TALVOR_TESTS_SUPPORT_SANITIZER_H_
#define TALVOR_TESTS_SUPPORT_SANITIZER_H_

#if defined(__SANITIZE_THREAD__)
#define TALVOR_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALVOR_THREAD_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(TALVOR_THREAD_SANITIZED)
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
#ifdef TALVOR_THREAD_SANITIZED
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif

}  // namespace talvor::test

#endif  // TALVOR_TESTS_SUPPORT_SANITIZER_H_
