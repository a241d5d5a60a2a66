# Builds the packages with CPack and lists what each one holds.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND cpack --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK}"
  WORKING_DIRECTORY "${BUILD_DIR}" RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${result}\n${out}${err}")
endif()

function(expect_listing command_line listing_name)
  execute_process(COMMAND ${command_line} RESULT_VARIABLE result OUTPUT_VARIABLE listing)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot list ${listing_name}: ${result}")
  endif()
  foreach(entry IN LISTS ARGN)
    string(FIND "${listing}" "${entry}" at)
    if(at LESS 0)
      message(FATAL_ERROR "${listing_name} lacks ${entry}:\n${listing}")
    endif()
  endforeach()
endfunction()

if(WINDOWS)
  set(zip "${WORK}/talvor2bmp-${VERSION}-windows-x86_64.zip")
  if(NOT EXISTS "${zip}")
    message(FATAL_ERROR "no ${zip}")
  endif()
  expect_listing("unzip;-l;${zip}" "${zip}" talvor2bmp.exe README.md LICENSE ${LICENCES}
                 doc/sunset.png doc/files-on-disk.md bench/README.md)
else()
  set(tgz "${WORK}/talvor2bmp-${VERSION}-linux-x86_64.tar.gz")
  file(GLOB debs "${WORK}/*.deb")
  if(NOT EXISTS "${tgz}" OR NOT debs)
    message(FATAL_ERROR "missing packages in ${WORK}")
  endif()
  expect_listing("tar;tzf;${tgz}" "${tgz}" bin/talvor2bmp share/man/man1/talvor2bmp.1
                 share/doc/talvor2bmp/README.md share/doc/talvor2bmp/LICENSE
                 share/doc/talvor2bmp/doc/sunset.png share/doc/talvor2bmp/bench/README.md)
  list(GET debs 0 deb)
  string(FIND "${deb}" "_${VERSION}_" at)
  if(at LESS 0)
    message(FATAL_ERROR "${deb} does not carry the version")
  endif()
  expect_listing("dpkg-deb;-c;${deb}" "${deb}" ./usr/bin/talvor2bmp
                 ./usr/share/man/man1/talvor2bmp.1 ./usr/share/doc/talvor2bmp/README.md
                 ./usr/share/doc/talvor2bmp/LICENSE ./usr/share/doc/talvor2bmp/doc/tiles.png)
  expect_listing("dpkg-deb;-f;${deb};Depends" "${deb}'s dependencies" zlib1g libc6)
endif()
