# Runs the cross-built test programs under Wine, in a Wine prefix of the build
# tree's own (created by the first run, which takes some seconds) and without
# Wine's debug chatter. Every way of running the tests sees the same setting:
# ctest with or without the preset, and gtest_discover_tests listing the tests.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "no emulator to run the Windows tests: install wine64, "
    "or configure with -DBUILD_TESTING=OFF")
endif()
set(TALVOR_WINEPREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
# Wine's rare failures to start a program at all are tried again
# (run-under-wine.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR
  /usr/bin/env WINEPREFIX=${TALVOR_WINEPREFIX} WINEDEBUG=-all
  sh ${CMAKE_CURRENT_LIST_DIR}/run-under-wine.sh ${CMAKE_CROSSCOMPILING_EMULATOR})

# The prefix is made while building, so that the first test run does not
# spend its time (and the test listing's time limit) on it.
add_custom_command(OUTPUT ${TALVOR_WINEPREFIX}/system.reg
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
  COMMENT "Creating the Wine prefix for the tests"
  VERBATIM)
add_custom_target(wine_prefix ALL DEPENDS ${TALVOR_WINEPREFIX}/system.reg)

# Code page 932 for the double-byte tests. Wine takes a process's ANSI code
# page from its Linux locale, so the ja_JP.UTF-8 locale must exist; it is
# compiled into the build tree with localedef (package locales), which needs
# no root rights and leaves the system's locales alone.
find_program(TALVOR_LOCALEDEF localedef)
set(TALVOR_CP932_ENV "")
if(TALVOR_LOCALEDEF AND EXISTS /usr/share/i18n/locales/ja_JP)
  set(locale_dir ${PROJECT_BINARY_DIR}/locale)
  # localedef's exit status is 1 after mere warnings; the made file decides.
  add_custom_command(OUTPUT ${locale_dir}/ja_JP.UTF-8/LC_CTYPE
    COMMAND ${CMAKE_COMMAND} -E make_directory ${locale_dir}
    COMMAND sh -c "\"$0\" -i ja_JP -f UTF-8 \"$1\" || test -f \"$1/LC_CTYPE\""
            ${TALVOR_LOCALEDEF} ${locale_dir}/ja_JP.UTF-8
    COMMENT "Compiling the ja_JP.UTF-8 locale for the code page 932 tests"
    VERBATIM)
  add_custom_target(ja_locale ALL DEPENDS ${locale_dir}/ja_JP.UTF-8/LC_CTYPE)
  set(TALVOR_CP932_ENV LC_ALL=ja_JP.UTF-8 LOCPATH=${locale_dir})
else()
  message(STATUS "localedef or the ja_JP locale sources not found: the code page 932 tests "
    "will be skipped (apt-get install locales)")
endif()
