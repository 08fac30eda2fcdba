#!/usr/bin/env bash
# The run command: builds the Windows target and starts the host under Wine, with the test core
# module beside it (the editor's real core is a separate product module).
#   Without a display: runs headless, ends by itself once the core has initialised, and prints what
#   happened (message boxes, the full exit code, the core's journal of the host's calls).
#   With a display: the core's window shows until it is closed.
# Arguments are passed on to the host as its command line.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target MirvEditor host_testcore_good HostLauncher

build=build/windows
run=$build/run
mkdir -p "$run"
cp "$build/src/host/MirvEditor.exe" "$run/"
cp "$build/tests/host/cores/good/MirvEditCore.x64.dll" "$run/"
journal="$run/journal.txt"
rm -f "$journal"

winpath() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }
export MIRV_TESTCORE_JOURNAL="$(winpath "$journal")"
launcher="$build/tests/host/HostLauncher.exe"
status=0

if [ -n "${DISPLAY:-}" ]; then
  # A prefix of its own: the test prefix uses Wine's null graphics driver, which shows nothing.
  export WINEPREFIX="$PWD/$build/wineprefix-display"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "creating the Wine prefix for the display (once)..."
    wineboot -i >/dev/null 2>&1 || true
  fi
  export MIRV_TESTCORE_SCRIPT="show=1;actions=names"
  echo "starting the host; close the test core's window to end it"
  wine "$launcher" "$(winpath "$run/MirvEditor.exe")" "$@" || status=$?
else
  export MIRV_TESTCORE_SCRIPT="quit=500;actions=names"
  echo "no display: running headless; the test core closes its window after 500 ms"
  "$build/wine-run.sh" "$launcher" --timeout 60000 "$(winpath "$run/MirvEditor.exe")" "$@" || status=$?
  # The wrapper's server stays up for the next program; nothing else runs here.
  "$build/wine-run.sh" --cleanup
fi

echo "--- what the host asked of the core (its journal):"
if [ -f "$journal" ]; then cat "$journal"; else echo "(nothing: the core was never loaded)"; fi
exit "$status"
