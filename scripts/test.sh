#!/usr/bin/env bash
# The test command: installs what is missing, builds the sanitizer build and the Windows
# cross build, and runs both test suites (the Windows one under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Let ccache share results between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true

jobs=$(nproc)
status=0

echo "== linux-asan: configure and build"
cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan -j "$jobs"
echo "== linux-asan: tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset linux-asan -j "$jobs" || status=1

echo "== windows: configure and build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
echo "== windows: tests under Wine"
ctest --preset windows -j "$jobs" || status=1

exit $status
