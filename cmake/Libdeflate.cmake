# Finds libdeflate and makes the target talvor::libdeflate when it is there.
#
# A native build takes the build machine's: through libdeflate's own CMake
# package, then pkg-config, then a plain search for the header and the
# library.
#
# A cross build (the Windows executable) takes nothing of the build
# machine's, whose libdeflate is for another system: only the source in
# TALVOR_LIBDEFLATE_SOURCE_DIR (scripts/fetch-windows-deps puts Debian's
# source package there), built in the build tree by libdeflate's own Makefile
# with the cross C compiler into a static library, decompression only; then
# TALVOR_LIBDEFLATE_SOURCE_VERSION is its version and
# TALVOR_LIBDEFLATE_SOURCE_LICENSE its licence. When there is none,
# TALVOR_LIBDEFLATE_MISSING says why. (pkg-config's variables for the native
# search start with TALVOR_LIBDEFLATE_ too.)
# A build configured with TALVOR_USE_LIBDEFLATE off looks for nothing.
if(TARGET talvor::libdeflate OR (DEFINED TALVOR_USE_LIBDEFLATE AND NOT TALVOR_USE_LIBDEFLATE))
  return()
endif()

if(CMAKE_CROSSCOMPILING)
  set(TALVOR_LIBDEFLATE_SOURCE_DIR "" CACHE PATH
    "libdeflate's source for a cross build (scripts/fetch-windows-deps fetches it)")
  set(_source "${TALVOR_LIBDEFLATE_SOURCE_DIR}")
  if(NOT _source)
    set(TALVOR_LIBDEFLATE_MISSING "TALVOR_LIBDEFLATE_SOURCE_DIR is not set")
    return()
  endif()
  if(NOT EXISTS "${_source}/libdeflate.h" OR NOT EXISTS "${_source}/Makefile"
     OR NOT EXISTS "${_source}/COPYING")
    set(TALVOR_LIBDEFLATE_MISSING
      "no libdeflate source in ${_source} (scripts/fetch-windows-deps fetches it)")
    return()
  endif()
  if(NOT CMAKE_C_COMPILER OR NOT CMAKE_AR)
    set(TALVOR_LIBDEFLATE_MISSING "the toolchain names no C compiler or archiver to build it")
    return()
  endif()

  # The version, from Debian's source package or else from the header, names
  # the build's folder, so that another version is copied and built afresh;
  # a build after the fetch of another version configures again.
  if(EXISTS "${_source}/.debian-version")
    file(STRINGS "${_source}/.debian-version" _version LIMIT_COUNT 1)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_source}/.debian-version")
  else()
    file(STRINGS "${_source}/libdeflate.h" _version
      REGEX "^#define LIBDEFLATE_VERSION_STRING")
    string(REGEX REPLACE "^.*\"(.*)\".*$" "\\1" _version "${_version}")
  endif()
  string(REGEX REPLACE "[^A-Za-z0-9.+~-]" "_" _folder "${_version}")
  set(TALVOR_LIBDEFLATE_SOURCE_VERSION "${_version}")
  set(TALVOR_LIBDEFLATE_SOURCE_LICENSE "${_source}/COPYING")

  # The Makefile names the static library for the target it finds with
  # "$(CC) -dumpmachine", and builds in its own source tree: the build works
  # on a copy (a URL that is a local folder is copied).
  if(WIN32)
    set(_library_name libdeflatestatic.lib)
  else()
    set(_library_name libdeflate.a)
  endif()
  set(_build_dir "${PROJECT_BINARY_DIR}/libdeflate-${_folder}")
  set(_library "${_build_dir}/src/libdeflate/${_library_name}")
  # Under make the Makefile joins the build's job server.
  if(CMAKE_GENERATOR MATCHES "Makefiles")
    set(_make "$(MAKE)")
  else()
    find_program(TALVOR_MAKE NAMES gmake make REQUIRED)
    set(_make "${TALVOR_MAKE}")
  endif()
  include(ExternalProject)
  ExternalProject_Add(talvor_libdeflate_build
    URL "${_source}"
    PREFIX "${_build_dir}"
    SOURCE_DIR "${_build_dir}/src/libdeflate"
    CONFIGURE_COMMAND ""
    BUILD_IN_SOURCE ON
    BUILD_COMMAND ${_make} "CC=${CMAKE_C_COMPILER}" "AR=${CMAKE_AR}"
                  DECOMPRESSION_ONLY=1 DISABLE_GZIP=1 DISABLE_SHARED=1 ${_library_name}
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS "${_library}"
    # built only for a build that links it
    EXCLUDE_FROM_ALL ON
    LOG_BUILD ON
    LOG_OUTPUT_ON_FAILURE ON)
  add_library(talvor::libdeflate STATIC IMPORTED)
  set_target_properties(talvor::libdeflate PROPERTIES
    IMPORTED_LOCATION "${_library}"
    INTERFACE_INCLUDE_DIRECTORIES "${_source}")
  add_dependencies(talvor::libdeflate talvor_libdeflate_build)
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
