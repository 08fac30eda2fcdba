# Third-party libraries: zlib (zlib-ng in its zlib-compatible form when that is what is installed),
# brotli, OpenJPEG and libjpeg(-turbo). Found with find_package/pkg-config only, so that any package
# manager can supply them; each becomes an imported target: qk::zlib, qk::brotli, qk::openjpeg, qk::jpeg.
option(QK_REQUIRE_LIBS "Fail the configuration when one of the third-party libraries is missing" ON)
find_package(PkgConfig QUIET)

if(CMAKE_CROSSCOMPILING AND WIN32)
  # Debian has only zlib for mingw: brotli, OpenJPEG and libjpeg-turbo are cross-built from Debian's
  # source packages once per build tree (again when the script changes).
  set(QK_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/deps)
  set(_qk_deps_script ${CMAKE_SOURCE_DIR}/scripts/build-windows-deps.sh)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qk_deps_script})
  file(SHA256 ${_qk_deps_script} _qk_deps_hash)
  set(_qk_deps_stamp "")
  if(EXISTS ${QK_WINDOWS_DEPS}/.stamp)
    file(READ ${QK_WINDOWS_DEPS}/.stamp _qk_deps_stamp)
  endif()
  if(NOT _qk_deps_stamp STREQUAL _qk_deps_hash)
    message(STATUS "Cross-building brotli, OpenJPEG and libjpeg-turbo into ${QK_WINDOWS_DEPS}")
    execute_process(COMMAND bash ${_qk_deps_script} ${QK_WINDOWS_DEPS} ${CMAKE_TOOLCHAIN_FILE}
      RESULT_VARIABLE _qk_rc)
    if(NOT _qk_rc EQUAL 0)
      message(FATAL_ERROR "Building the Windows libraries failed (scripts/build-windows-deps.sh)")
    endif()
    file(WRITE ${QK_WINDOWS_DEPS}/.stamp ${_qk_deps_hash})
  endif()
  # Searched besides the mingw sysroot (the toolchain file keeps the host's folders out).
  list(APPEND CMAKE_FIND_ROOT_PATH ${QK_WINDOWS_DEPS})
  # Linked statically, like the runtime: no DLLs to ship beside the executable.
  set(ZLIB_USE_STATIC_LIBS ON)
endif()

set(_qk_summary "")
set(_qk_missing "")

# _qk_library(<name> <found> <version text> <targets...>): the imported target qk::<name>, or <name> noted missing.
macro(_qk_library name found text)
  if(${found})
    add_library(qk::${name} INTERFACE IMPORTED GLOBAL)
    set_property(TARGET qk::${name} PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
    string(TOUPPER ${name} _qk_upper)
    set(QK_HAVE_${_qk_upper} ON)
    list(APPEND _qk_summary "${text}")
  else()
    list(APPEND _qk_missing ${name})
  endif()
endmacro()

find_package(ZLIB QUIET)
set(_qk_text "zlib ${ZLIB_VERSION_STRING}")
if(ZLIB_FOUND)
  file(STRINGS ${ZLIB_INCLUDE_DIRS}/zlib.h _qk_ng REGEX "^#define ZLIBNG_VERSION ")
  if(_qk_ng MATCHES "\"([^\"]+)\"")
    set(_qk_text "zlib-ng ${CMAKE_MATCH_1} (zlib API ${ZLIB_VERSION_STRING})")
  endif()
endif()
_qk_library(zlib ZLIB_FOUND "${_qk_text}" ZLIB::ZLIB)

if(PkgConfig_FOUND)
  if(QK_WINDOWS_DEPS)
    # Set just before use: a re-read of the toolchain file resets it to the sysroot alone.
    set(ENV{PKG_CONFIG_LIBDIR} "${QK_WINDOWS_DEPS}/lib/pkgconfig:$ENV{PKG_CONFIG_LIBDIR}")
  endif()
  # libbrotlicommon last: the static libraries need it after the two that use it.
  pkg_check_modules(QK_BROTLI QUIET IMPORTED_TARGET libbrotlidec libbrotlienc libbrotlicommon)
  pkg_check_modules(QK_OPENJPEG QUIET IMPORTED_TARGET libopenjp2)
endif()
_qk_library(brotli QK_BROTLI_FOUND "brotli ${QK_BROTLI_libbrotlidec_VERSION}" PkgConfig::QK_BROTLI)
_qk_library(openjpeg QK_OPENJPEG_FOUND "openjpeg ${QK_OPENJPEG_VERSION}" PkgConfig::QK_OPENJPEG)
# On Windows the header declares its functions dllimport unless told the library is static.
if(WIN32 AND QK_OPENJPEG_LINK_LIBRARIES MATCHES "\\.a(;|$)"
   AND NOT QK_OPENJPEG_LINK_LIBRARIES MATCHES "\\.dll\\.a(;|$)")
  set_property(TARGET qk::openjpeg PROPERTY INTERFACE_COMPILE_DEFINITIONS OPJ_STATIC)
endif()

find_package(JPEG QUIET)
set(_qk_text "libjpeg API ${JPEG_VERSION}")
if(JPEG_FOUND)
  find_file(QK_JPEG_CONFIG_H jconfig.h HINTS ${JPEG_INCLUDE_DIRS})
  if(QK_JPEG_CONFIG_H)
    file(STRINGS ${QK_JPEG_CONFIG_H} _qk_turbo REGEX "^#define LIBJPEG_TURBO_VERSION ")
  endif()
  if(_qk_turbo MATCHES "VERSION +\"?([0-9.]+)")
    set(_qk_text "libjpeg-turbo ${CMAKE_MATCH_1} (API ${JPEG_VERSION})")
  endif()
endif()
_qk_library(jpeg JPEG_FOUND "${_qk_text}" JPEG::JPEG)

list(JOIN _qk_summary "; " _qk_summary)
message(STATUS "Libraries: ${_qk_summary}")
if(_qk_missing)
  list(JOIN _qk_missing ", " _qk_missing)
  if(QK_REQUIRE_LIBS)
    message(FATAL_ERROR "Missing libraries: ${_qk_missing} (scripts/install-deps.sh installs them; "
      "-DQK_REQUIRE_LIBS=OFF builds without them)")
  endif()
  message(STATUS "Missing libraries: ${_qk_missing}")
endif()
