#!/usr/bin/env bash
# The test command: installs what is missing, builds the sanitizer build, the optimised build, the Windows
# cross build, the ThreadSanitizer build of the concurrency tests and the fuzz build, runs their tests (the
# Windows ones under Wine, the fuzz targets each for a short time), and prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."

# Let ccache share results between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
# One run fills the cache with four builds; the default 5 GB limit would evict the first before the end.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
# Hash by the dependency lists the compiler writes anyway: a miss then costs no extra preprocessor run
# (a fifth of a test file's compile time), which is what a run from an empty cache is made of.
export CCACHE_DEPEND=${CCACHE_DEPEND:-true}

jobs=$(nproc)
status=0
started=$SECONDS
timings=()

# CPU seconds the finished children of this shell have used (user + system), into $cpu_now. The `times`
# builtin writes to a file: in a command substitution it would run in a subshell that has no children.
cpu_file=$(mktemp)
trap 'rm -f "$cpu_file"' EXIT
child_cpu() {
  times >"$cpu_file"
  cpu_now=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
                           printf "%d", t }' "$cpu_file")
}

# stage <name> <command...>: runs the command, records its wall and CPU time (on a busy machine the CPU time
# tells what the stage would take alone); a failing stage fails the run.
stage() {
  local name=$1
  shift
  echo "== $name"
  local t0=$SECONDS c0
  child_cpu
  c0=$cpu_now
  if ! "$@"; then
    status=1
    name="$name (FAILED)"
  fi
  child_cpu
  local cpu=$((cpu_now - c0))
  timings+=("$(printf '%-34s %4ds  cpu %5ds' "$name" $((SECONDS - t0)) "$cpu")")
  echo "== $name: $((SECONDS - t0))s, cpu ${cpu}s"
}

build() {
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs"
}

stage "install" bash scripts/install-deps.sh
stage "layers check (OS calls, includes)" python3 scripts/check-layers.py

stage "linux-asan: configure and build" build linux-asan
stage "linux-asan: tests" env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset linux-asan -j "$jobs"

# The optimised build users run: faults that depend on what the optimiser may assume (a store it may drop, a
# check it may fold) do not show under the sanitizers. Its benchmarks are built too, so they keep compiling.
# The comparisons with outside tools (the tests named library.comparison) run once, in the sanitizer build:
# most of their time is the outside tool's, the same in both builds. The whole-corpus ones, sharded as
# library.comparison.K, run here over every file, and in the sanitizer build over a fixed share of the files.
stage "linux-release: configure and build" build linux-release
stage "linux-release: tests" ctest --preset linux-release -j "$jobs" -E '^[a-z0-9_]+\.[a-z0-9_]+$'

stage "windows: configure and build" build windows
# Wine names host files in the locale's encoding: without a UTF-8 one, names beyond ASCII cannot be made.
stage "windows: tests under Wine" env LANG="${LANG:-C.UTF-8}" ctest --preset windows -j "$jobs"

stage "linux-tsan: configure and build" build linux-tsan
stage "linux-tsan: concurrency tests" ctest --preset linux-tsan -j "$jobs"

stage "linux-fuzz: configure and build" build linux-fuzz
stage "linux-fuzz: fuzz each target" ctest --preset linux-fuzz -j "$jobs"

echo "== stage times"
printf '%s\n' "${timings[@]}"
child_cpu
printf '%-34s %4ds  cpu %5ds\n' "total" $((SECONDS - started)) "$cpu_now"
exit $status
