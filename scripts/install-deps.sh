#!/usr/bin/env bash
# Installs, only when missing, every Debian package the build and the tests need.
# Idempotent; safe to run on every build. Needs root (or sudo) on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libbrotli-dev libjpeg62-turbo-dev libopenjp2-7-dev libmimalloc-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64 lld
  libz-mingw-w64-dev nasm dpkg-dev
  # Without its preloader, Wine reserves its fixed addresses only after the loader's heap exists; now and
  # then that heap lies over the shared user data page and the program ends at once with status 1.
  wine wine64 wine64-preloader libwine-dev
  qpdf mupdf-tools openssl libssl-dev libjpeg-turbo-progs libopenjp2-tools time
  libtiff-tools libtiff-dev poppler-utils ghostscript jq locales
  # The fuzz build: clang with its libFuzzer and sanitizer runtimes (only recommended by clang).
  clang libclang-rt-14-dev
  # The JBIG2 tests compare with libjbig2dec and its command line tool.
  jbig2dec libjbig2dec0-dev
  # XML templates: libxml2 is the Linux parser; xmllint checks which elements ids select.
  libxml2-dev libxml2-utils strace
  # Saves onto file systems of their own: ext2 images (which cannot reserve blocks) on loop devices, and FAT
  # through user space.
  e2fsprogs mount fuse3 fusefat dosfstools
  # Real PDFs of many producers for the differential corpus (tests/tools/collect_real_pdfs.sh).
  r-doc-pdf auto-multiple-choice-doc-pdf python-reportlab-doc ruby-prawn-doc camlidl-doc docbook-xsl-doc-pdf
  why3-doc-pdf freefem-doc siscone-doc-pdf gri-pdf-doc graphviz-doc fonts-sil-charis euslisp-doc groff
  libraw1394-doc libtasn1-doc shared-mime-info bzip2-doc
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
updated=0

# The Windows build cross-compiles brotli, OpenJPEG and libjpeg-turbo from Debian's source packages
# (scripts/build-windows-deps.sh), so apt needs deb-src entries for the suites the machine uses.
src_dir=/etc/apt/sources.list.d
if ! grep -rqsE '^[[:space:]]*(deb-src|Types:.*deb-src)' /etc/apt/sources.list "$src_dir"; then
  # deb822 files: every enabled stanza with Types "deb" again, typed deb-src.
  deb822=$(for f in "$src_dir"/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = "" }
         /(^|\n)Types:[^\n]*[ \t]deb([ \t\n]|$)/ && !/(^|\n)Enabled:[ \t]*no/ {
           n = split($0, lines, "\n")
           for (i = 1; i <= n; i++) {
             if (lines[i] ~ /^#/) continue
             if (lines[i] ~ /^Types:/) lines[i] = "Types: deb-src"
             print lines[i]
           }
           print ""
         }' "$f"
  done)
  # One-line files: every "deb" line again as "deb-src".
  oneline=$( (cat /etc/apt/sources.list "$src_dir"/*.list 2>/dev/null || true) | sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p')
  if [ -n "$deb822" ]; then printf '%s\n' "$deb822" | $SUDO tee "$src_dir/qk-deb-src.sources" >/dev/null; fi
  if [ -n "$oneline" ]; then printf '%s\n' "$oneline" | $SUDO tee "$src_dir/qk-deb-src.list" >/dev/null; fi
  if [ -n "$deb822$oneline" ]; then
    echo "added deb-src entries for the configured suites"
    $SUDO apt-get update -qq
    updated=1
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ $updated -eq 0 ]; then $SUDO apt-get update -qq; fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The default-paper tests run Wine under an American and a German locale, which must exist.
locales_needed=()
for l in en_US de_DE; do
  if ! locale -a 2>/dev/null | grep -qx "$l.utf8"; then locales_needed+=("$l"); fi
done
if [ ${#locales_needed[@]} -gt 0 ]; then
  for l in "${locales_needed[@]}"; do
    $SUDO sed -i "s/^# *$l.UTF-8 UTF-8/$l.UTF-8 UTF-8/" /etc/locale.gen
  done
  $SUDO locale-gen >/dev/null
fi
