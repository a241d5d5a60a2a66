# Provides GTest::gtest and GTest::gtest_main.
#
# A native build uses the installed GoogleTest (libgtest-dev on Debian). No
# GoogleTest is packaged for the mingw-w64 cross compiler, so a cross build
# compiles it from its sources (Debian's googletest package puts them in
# /usr/src/googletest) as part of the project.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
  return()
endif()

set(TALVOR_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
  "GoogleTest sources, built with the project when cross-compiling")
if(NOT EXISTS ${TALVOR_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${TALVOR_GTEST_SOURCE_DIR} "
    "(apt-get install googletest, or set TALVOR_GTEST_SOURCE_DIR)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${TALVOR_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Warnings as errors (CMAKE_COMPILE_WARNING_AS_ERROR, set by the presets) are
# for the project's own code; GoogleTest's warnings depend on its version and
# the compiler, so they must not stop the build.
set_target_properties(gtest gtest_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
foreach(name IN ITEMS gtest gtest_main)
  if(NOT TARGET GTest::${name})
    add_library(GTest::${name} ALIAS ${name})
  endif()
endforeach()
