# Installs the build into a fresh prefix and checks that exactly the expected
# files arrive there.
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK}"
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
file(GLOB_RECURSE installed RELATIVE "${WORK}" "${WORK}/*")
list(SORT installed)
if(WINDOWS)
  set(expected LICENSE README.md talvor2bmp.exe)
else()
  set(expected bin/talvor2bmp share/doc/talvor2bmp/LICENSE share/doc/talvor2bmp/README.md
               share/man/man1/talvor2bmp.1)
endif()
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files:\n  ${installed}\nexpected:\n  ${expected}")
endif()
