# Cross-compiles the Windows console executable on Linux with Debian's
# mingw-w64 toolchain (packages g++-mingw-w64-x86-64, libz-mingw-w64-dev) and
# runs what it builds under Wine (package wine64).
#
# The POSIX threading variant of the compilers is used: with GCC 12 the Win32
# variant has no std::mutex or std::condition_variable, which GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TALVOR_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(TALVOR_MINGW_CC NAMES ${TALVOR_MINGW_TRIPLET}-gcc-posix ${TALVOR_MINGW_TRIPLET}-gcc)
find_program(TALVOR_MINGW_CXX NAMES ${TALVOR_MINGW_TRIPLET}-g++-posix ${TALVOR_MINGW_TRIPLET}-g++)
find_program(TALVOR_MINGW_RC NAMES ${TALVOR_MINGW_TRIPLET}-windres)
set(CMAKE_C_COMPILER ${TALVOR_MINGW_CC})
set(CMAKE_CXX_COMPILER ${TALVOR_MINGW_CXX})
if(TALVOR_MINGW_RC)
  set(CMAKE_RC_COMPILER ${TALVOR_MINGW_RC})
endif()

# Libraries, headers and packages come from the mingw sysroot only; programs
# (the emulator, objdump, cmake itself) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TALVOR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the C and C++ runtimes, winpthreads and zlib are
# linked in, so the executable needs nothing beside it but system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(ZLIB_USE_STATIC_LIBS ON)

# CTest and gtest_discover_tests run the built programs through Wine.
find_program(TALVOR_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT TALVOR_WINE)
  find_program(TALVOR_WINE NAMES wine64 wine)
endif()
if(TALVOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALVOR_WINE})
endif()
