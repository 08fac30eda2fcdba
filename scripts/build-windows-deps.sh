#!/usr/bin/env bash
# Cross-builds brotli, OpenJPEG and libjpeg-turbo as static mingw-w64 libraries from Debian's own
# source packages into a prefix (headers, lib/*.a, lib/pkgconfig). Only the libraries are built:
# no tools, tests or documentation.
#
#   build-windows-deps.sh <prefix> <toolchain-file> [source-cache]
#
# The source packages are fetched with `apt-get source` (deb-src entries: scripts/install-deps.sh)
# into the cache folder once and reused by every build tree. The prefix appears only when complete.
set -euo pipefail

prefix=$1
toolchain=$2
cache=${3:-$(cd "$(dirname "$0")/.." && pwd)/build/debian-src}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
packages=(brotli openjpeg2 libjpeg-turbo)
launcher=$(command -v ccache || true)

work="$prefix.work"
rm -rf "$work" "$prefix"
mkdir -p "$cache" "$work/src" "$work/prefix"/{include,lib/pkgconfig}
trap 'rm -rf "$work"' EXIT
out="$work/prefix"

# The security suite's index can list a version whose source is not on the mirror;
# then the release suite's source is used.
. /etc/os-release
fetch() {
  local pkg=$1
  if ! ls "$cache/${pkg}"_*.dsc >/dev/null 2>&1; then
    (cd "$cache" && { apt-get source --download-only -qq "$pkg" >"$work/apt.log" 2>&1 ||
      apt-get source --download-only -qq "$pkg/$VERSION_CODENAME" >"$work/apt.log" 2>&1 ||
      { cat "$work/apt.log" >&2; echo "apt-get source $pkg failed" >&2; exit 1; }; })
  fi
  local dsc
  dsc=$(ls "$cache/${pkg}"_*.dsc | sort -V | tail -n1)
  # A broken download is dropped so that the next run fetches it again.
  dpkg-source -x "$dsc" "$work/src/$pkg" >/dev/null 2>&1 ||
    { echo "dpkg-source -x $dsc failed" >&2; rm -f "$cache/${pkg}"_*; exit 1; }
}

# Configures one source tree with the mingw toolchain (Release, static) and builds the given targets.
build() {
  local pkg=$1; shift
  local start=$SECONDS
  local targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=("$1"); shift; done
  shift
  cmake -S "$work/src/$pkg" -B "$work/build/$pkg" -G Ninja --log-level=WARNING -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_INCLUDEDIR=include \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF ${launcher:+-DCMAKE_C_COMPILER_LAUNCHER=$launcher} \
    "$@" >"$work/$pkg.log" 2>&1 || { cat "$work/$pkg.log" >&2; exit 1; }
  local configured=$SECONDS
  cmake --build "$work/build/$pkg" -j "$jobs" --target "${targets[@]}" >>"$work/$pkg.log" 2>&1 ||
    { tail -n 40 "$work/$pkg.log" >&2; exit 1; }
  echo "$pkg: configure $((configured - start)) s, build $((SECONDS - configured)) s"
}

# Build trees configured at the same time share the cache: one fetches at a time.
exec 8>"$cache/.lock"
flock 8
for p in "${packages[@]}"; do fetch "$p"; done
exec 8>&-


# brotli: its CMake always adds shared libraries and the command-line tool, so only the
# static targets are built and installed under the names its pkg-config files link.
brotli() {
  build brotli brotlienc-static brotlidec-static -- -DBROTLI_DISABLE_TESTS=ON
  cp -r "$work/src/brotli/c/include/brotli" "$out/include/"
  for l in common dec enc; do
    cp "$work/build/brotli/libbrotli$l-static.a" "$out/lib/libbrotli$l.a"
    cp "$work/build/brotli/libbrotli$l.pc" "$out/lib/pkgconfig/"
  done
}

# OpenJPEG: the library alone installs cleanly (into a staging folder, then moved).
openjpeg2() {
  build openjpeg2 install -- -DBUILD_STATIC_LIBS=ON -DBUILD_CODEC=OFF -DBUILD_DOC=OFF \
    -DBUILD_PKGCONFIG_FILES=ON -DCMAKE_INSTALL_PREFIX="$work/openjpeg2"
  cp -r "$work/openjpeg2/include/"* "$out/include/"
  cp "$work/openjpeg2/lib/libopenjp2.a" "$out/lib/"
  sed "s|^prefix=.*|prefix=$prefix|" "$work/openjpeg2/lib/pkgconfig/libopenjp2.pc" >"$out/lib/pkgconfig/libopenjp2.pc"
}

# libjpeg-turbo with its SIMD code (nasm): the libjpeg API library only.
libjpeg-turbo() {
  build libjpeg-turbo jpeg-static -- -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
    -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm
  for h in jpeglib.h jerror.h jmorecfg.h; do cp "$work/src/libjpeg-turbo/$h" "$out/include/"; done
  cp "$work/build/libjpeg-turbo/jconfig.h" "$out/include/"
  cp "$work/build/libjpeg-turbo/libjpeg.a" "$out/lib/"
  cp "$work/build/libjpeg-turbo/pkgscripts/libjpeg.pc" "$out/lib/pkgconfig/"
}

# The three builds overlap: their configure steps are serial and would leave cores idle.
pids=()
for p in "${packages[@]}"; do "$p" & pids+=($!); done
for pid in "${pids[@]}"; do wait "$pid"; done

mv "$out" "$prefix"
