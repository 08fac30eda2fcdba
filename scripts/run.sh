#!/usr/bin/env bash
# The run command: builds the Windows target and starts the host under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"

host=build/windows/src/host/MirvEditor.exe
if [ ! -f "$host" ]; then
  echo "The host executable is not part of this build yet; the libraries were built."
  exit 0
fi
exec build/windows/wine-run.sh "$host" "$@"
