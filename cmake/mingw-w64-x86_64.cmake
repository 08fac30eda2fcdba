# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads), static runtime.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_prefix}-g++-posix)
set(CMAKE_RC_COMPILER  ${_prefix}-windres)
set(CMAKE_AR           ${_prefix}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB       ${_prefix}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config likewise sees only the sysroot's .pc files, never the host's. They hold absolute
# paths, so no sysroot prefix is added to them.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${_prefix}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# No libstdc++/libgcc/winpthread DLLs next to our binaries.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Linking is a large share of the build (every test program links the runtime statically), and GNU ld
# takes seconds per program where lld takes a fraction of one. This gcc finds no lld through
# -fuse-ld, so a stand-in for its collect2 step, searched first through -B, runs lld instead.
find_program(QK_LLD ld.lld)
if(QK_LLD)
  foreach(_kind EXE SHARED MODULE)
    string(APPEND CMAKE_${_kind}_LINKER_FLAGS_INIT " -B${CMAKE_CURRENT_LIST_DIR}/lld/")
  endforeach()
endif()
