# Finds libdeflate and makes the target talvor::libdeflate when it is there:
# through libdeflate's own CMake package, then pkg-config, then a plain
# search for the header and the library.
if(TARGET talvor::libdeflate)
  return()
endif()

find_package(libdeflate CONFIG QUIET)
if(TARGET libdeflate::libdeflate_shared)
  add_library(talvor::libdeflate ALIAS libdeflate::libdeflate_shared)
  return()
elseif(TARGET libdeflate::libdeflate_static)
  add_library(talvor::libdeflate ALIAS libdeflate::libdeflate_static)
  return()
endif()

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(TALVOR_LIBDEFLATE QUIET IMPORTED_TARGET libdeflate)
  if(TALVOR_LIBDEFLATE_FOUND)
    add_library(talvor::libdeflate ALIAS PkgConfig::TALVOR_LIBDEFLATE)
    return()
  endif()
endif()

find_path(TALVOR_LIBDEFLATE_INCLUDE_DIR libdeflate.h)
find_library(TALVOR_LIBDEFLATE_LIBRARY NAMES deflate libdeflate)
if(TALVOR_LIBDEFLATE_INCLUDE_DIR AND TALVOR_LIBDEFLATE_LIBRARY)
  add_library(talvor::libdeflate UNKNOWN IMPORTED)
  set_target_properties(talvor::libdeflate PROPERTIES
    IMPORTED_LOCATION "${TALVOR_LIBDEFLATE_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${TALVOR_LIBDEFLATE_INCLUDE_DIR}")
endif()
