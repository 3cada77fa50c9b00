#!/usr/bin/env bash
# Creates a fresh Wine prefix for one test run, or ends every Wine process of it afterwards.
#   wine-prefix.sh setup <prefix>    delete and recreate the prefix, keep its wineserver up
#   wine-prefix.sh cleanup <prefix>  end the prefix's processes (services included)
set -euo pipefail
action="$1"
export WINEPREFIX="$2"
export WINEDEBUG=-all
# No Mono or Gecko download prompts: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="

case "$action" in
  setup)
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1
    wineserver -w
    # A crash prints its backtrace and ends the program; Wine's crash dialog would wait for a
    # click that never comes.
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
      </dev/null >/dev/null 2>&1
    wineserver -w
    # A persistent server saves every test the start-up of its own.
    wineserver -p </dev/null >/dev/null 2>&1
    # Start the prefix's system processes (services, plug and play) now, with no pipes of a
    # test's: started by a test's first Wine program they would inherit its output pipes and
    # keep them open for the server's life, and a test waiting for that output to end would hang.
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
    echo "wine prefix ready: $WINEPREFIX"
    ;;
  cleanup)
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    echo "wine prefix shut down: $WINEPREFIX"
    ;;
  *)
    echo "usage: $0 setup|cleanup <prefix>" >&2
    exit 2
    ;;
esac
