#include "support/image.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace talvor::test {

std::uint64_t imageCodeSize() noexcept {
  // The NT headers lie beyond the DOS header, outside the object the linker
  // declares: the address is computed as a number, so that the compiler does
  // not take the read for one past the end of __ImageBase.
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(&__ImageBase) +
                            static_cast<std::uintptr_t>(__ImageBase.e_lfanew);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(at);
  return std::uint64_t{nt->OptionalHeader.BaseOfCode} + nt->OptionalHeader.SizeOfCode;
}

}  // namespace talvor::test

#else

// Both provided by the linker.
extern "C" char __executable_start;
extern "C" char etext;

namespace talvor::test {

std::uint64_t imageCodeSize() noexcept {
  return static_cast<std::uint64_t>(&etext - &__executable_start);
}

}  // namespace talvor::test

#endif
