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
# The pages and pictures that the README links to, beside it.
set(linked bench/README.md doc/design.md doc/files-on-disk.md doc/sunset.png doc/tiles.png
           doc/windows.md)
if(WINDOWS)
  # LICENCES: the licences of the libraries linked into the executable.
  set(expected LICENSE README.md talvor2bmp.exe ${LICENCES} ${linked})
  set(docs "${WORK}")
else()
  list(TRANSFORM linked PREPEND share/doc/talvor2bmp/)
  set(expected bin/talvor2bmp share/doc/talvor2bmp/LICENSE share/doc/talvor2bmp/README.md
               share/man/man1/talvor2bmp.1 ${linked})
  set(docs "${WORK}/share/doc/talvor2bmp")
endif()
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files:\n  ${installed}\nexpected:\n  ${expected}")
endif()

# Every link of the installed README to a file of its own leads to one.
file(READ "${docs}/README.md" readme)
# (Square brackets and semicolons would keep a CMake list from splitting.)
string(REPLACE "[" "<" readme "${readme}")
string(REPLACE "]" ">" readme "${readme}")
string(REPLACE ";" "," readme "${readme}")
string(REGEX MATCHALL ">\\([^)]+\\)" links "${readme}")
set(checked 0)
foreach(link IN LISTS links)
  string(REGEX REPLACE "^>\\(([^)#]*).*$" "\\1" target "${link}")
  if(target STREQUAL "" OR target MATCHES "^[a-z]+:")
    continue()
  endif()
  if(NOT EXISTS "${docs}/${target}")
    message(FATAL_ERROR "the installed README links to ${target}, which is not installed")
  endif()
  math(EXPR checked "${checked} + 1")
endforeach()
if(checked LESS 5)
  message(FATAL_ERROR "only ${checked} links of the README were checked")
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
