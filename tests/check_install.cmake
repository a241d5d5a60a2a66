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
  # LICENCES: the licences of the libraries linked into the executable.
  set(expected LICENSE README.md talvor2bmp.exe ${LICENCES})
  list(SORT expected)
else()
  set(expected bin/talvor2bmp share/doc/talvor2bmp/LICENSE share/doc/talvor2bmp/README.md
               share/man/man1/talvor2bmp.1)
endif()
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files:\n  ${installed}\nexpected:\n  ${expected}")
endif()

# Each licence is the library's own text, whole.
set(licence_lines_LICENSE-zlib.txt "^zlib\\.h -- interface of the 'zlib'"
    "This notice may not be removed or altered from any source distribution\\.\n")
set(licence_lines_LICENSE-libdeflate.txt "^Copyright "
    "The above copyright notice and this permission notice shall be\nincluded in all copies"
    "OTHER DEALINGS IN THE\nSOFTWARE\\.\n$")
foreach(licence IN LISTS LICENCES)
  if(NOT DEFINED licence_lines_${licence})
    message(FATAL_ERROR "no expected text for ${licence}")
  endif()
  file(READ "${WORK}/${licence}" text)
  foreach(pattern IN LISTS licence_lines_${licence})
    if(NOT text MATCHES "${pattern}")
      message(FATAL_ERROR "${licence} lacks ${pattern}:\n${text}")
    endif()
  endforeach()
endforeach()
