#!/usr/bin/env bash
# Sets up the machine, builds HalvexToolbox.exe and runs it under Wine in a demo prefix
# (build/demo-prefix), showing what this build does from the command line.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows

export WINEPREFIX="$here/build/demo-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "demo: creating Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1
fi
exe="$here/build/HalvexToolbox.exe"

run() {
  echo
  echo "\$ HalvexToolbox.exe $*"
  set +e
  wine "$exe" "$@" </dev/null 2>&1 | cat
  local rc=${PIPESTATUS[0]}
  set -e
  echo "(exit code $rc)"
}

echo "demo: $(ls -l "$exe" | awk '{print $5}') bytes, $exe"
# Helper and silent switches print their outcome on the console and end with their exit code.
run /AGENT_STOP_ALL
run /s /repair /DIR="C:\\Games\\Halvex Agent"
wineserver -k 2>/dev/null || true
