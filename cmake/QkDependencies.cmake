# Third-party libraries. Each is optional on Windows, where Debian has only zlib for mingw;
# the code answers "not implemented" for what is missing.
find_package(PkgConfig QUIET)

# zlib-ng in its zlib-compatible form when present, zlib otherwise.
find_package(ZLIB QUIET)
if(ZLIB_FOUND)
  add_library(qk_zlib INTERFACE)
  target_link_libraries(qk_zlib INTERFACE ZLIB::ZLIB)
  set(QK_HAVE_ZLIB ON)
endif()

if(PkgConfig_FOUND)
  pkg_check_modules(QK_BROTLI QUIET IMPORTED_TARGET libbrotlidec libbrotlienc)
  pkg_check_modules(QK_OPENJPEG QUIET IMPORTED_TARGET libopenjp2)
endif()
if(QK_BROTLI_FOUND)
  add_library(qk_brotli INTERFACE)
  target_link_libraries(qk_brotli INTERFACE PkgConfig::QK_BROTLI)
  set(QK_HAVE_BROTLI ON)
endif()
if(QK_OPENJPEG_FOUND)
  add_library(qk_openjpeg INTERFACE)
  target_link_libraries(qk_openjpeg INTERFACE PkgConfig::QK_OPENJPEG)
  set(QK_HAVE_OPENJPEG ON)
endif()

find_package(JPEG QUIET)
if(JPEG_FOUND)
  add_library(qk_jpeg INTERFACE)
  target_link_libraries(qk_jpeg INTERFACE JPEG::JPEG)
  set(QK_HAVE_JPEG ON)
endif()

message(STATUS "zlib: ${QK_HAVE_ZLIB}; brotli: ${QK_HAVE_BROTLI}; libjpeg: ${QK_HAVE_JPEG}; openjpeg: ${QK_HAVE_OPENJPEG}")
