# Runs the cross-built test programs under Wine, in a Wine prefix of the build
# tree's own (created by the first run, which takes some seconds) and without
# Wine's debug chatter. Every way of running the tests sees the same setting:
# ctest with or without the preset, and gtest_discover_tests listing the tests.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "no emulator to run the Windows tests: install wine64, "
    "or configure with -DBUILD_TESTING=OFF")
endif()
set(TALVOR_WINEPREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR
  /usr/bin/env WINEPREFIX=${TALVOR_WINEPREFIX} WINEDEBUG=-all ${CMAKE_CROSSCOMPILING_EMULATOR})

# The prefix is made while building, so that the first test run does not
# spend its time (and the test listing's time limit) on it.
add_custom_command(OUTPUT ${TALVOR_WINEPREFIX}/system.reg
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
  COMMENT "Creating the Wine prefix for the tests"
  VERBATIM)
add_custom_target(wine_prefix ALL DEPENDS ${TALVOR_WINEPREFIX}/system.reg)
