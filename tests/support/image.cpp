#include "support/image.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace talvor::test {

std::uint64_t imageCodeSize() noexcept {
  const auto* base = reinterpret_cast<const std::uint8_t*>(&__ImageBase);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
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
