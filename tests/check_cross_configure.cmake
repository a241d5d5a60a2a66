# Configures the project for Windows (TOOLCHAIN, the mingw-w64 toolchain
# file) in a fresh folder with no libdeflate source, on a build machine that
# has its own libdeflate installed: a cross build must never take that one,
# a library for another system.
#   - By default it configures, inflating with zlib only, and says why.
#   - With TALVOR_USE_LIBDEFLATE=ON it fails at once, naming what is missing,
#     rather than configuring with the build machine's library.
file(REMOVE_RECURSE "${WORK}")
set(missing "${WORK}/no-libdeflate-source")

function(configure_windows folder)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK}/${folder}"
      "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" -DBUILD_TESTING=OFF
      "-DTALVOR_LIBDEFLATE_SOURCE_DIR=${missing}" ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(result "${result}" PARENT_SCOPE)
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

function(expect_in output text)
  string(FIND "${output}" "${text}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the configure output lacks \"${text}\":\n${output}")
  endif()
endfunction()

configure_windows(default)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the default Windows configure failed (${result}):\n${output}")
endif()
expect_in("${output}" "Inflation: zlib only; no libdeflate source in ${missing}")
file(STRINGS "${WORK}/default/CMakeCache.txt" option REGEX "^TALVOR_USE_LIBDEFLATE:")
if(NOT option STREQUAL "TALVOR_USE_LIBDEFLATE:BOOL=OFF")
  message(FATAL_ERROR "the default Windows configure has ${option}")
endif()

configure_windows(forced -DTALVOR_USE_LIBDEFLATE=ON)
if(result EQUAL 0)
  message(FATAL_ERROR "the Windows configure with TALVOR_USE_LIBDEFLATE=ON and no source "
    "succeeded:\n${output}")
endif()
expect_in("${output}" "TALVOR_USE_LIBDEFLATE is ON but libdeflate was not found")
expect_in("${output}" "scripts/fetch-windows-deps")
file(REMOVE_RECURSE "${WORK}")
