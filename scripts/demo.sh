#!/usr/bin/env bash
# Sets up the machine, builds HalvexToolbox.exe and shows its main job under Wine: the Agent's
# life from the command line. A silent install from the local release mirror (the stand-in
# Agent plays the Agent) and a look at what it left on the machine; the installer window's
# page in a browser (the browser host), headless by default with screenshots in
# build/demo-output; then a modify that turns auto-start off and an uninstall, each followed by
# a look at the machine. Runs in its own Wine prefix (build/demo-prefix).
#
#   bash scripts/demo.sh          the whole run, the installer window in headless Chromium
#   bash scripts/demo.sh --ui     the same, but the installer window stays open: open the printed
#                                 address in a browser (Chromium is started for you when a
#                                 display is there); closing it (its Exit) goes on to the modify
#                                 and uninstall, Ctrl+C ends the demo
#   bash scripts/demo.sh --no-ui  the command-line part only (install, modify, uninstall)
set -euo pipefail
ui=headless
case "${1:-}" in
  --ui) ui=show ;;
  --no-ui) ui=none ;;
  "") ;;
  *) echo "usage: bash scripts/demo.sh [--ui|--no-ui]" >&2; exit 2 ;;
esac
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows

# Wine's windows need a display for the whole run, not only for the installer window: the
# prefix's desktop is made by its first Wine program and a display lent later comes too late.
# Without one the demo runs under a virtual display of its own.
if [ -z "${DISPLAY:-}" ] && [ -z "${HALVEX_DEMO_VIRTUAL_DISPLAY:-}" ]; then
  exec env HALVEX_DEMO_VIRTUAL_DISPLAY=1 xvfb-run -a --server-args="-screen 0 1280x800x24" bash "$0" "$@"
fi

export WINEPREFIX="$here/build/demo-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export HALVEX_FIXTURES="$here/build/tests/fixtures"
state="$here/build/demo-servers"
cleanup() {
  node tests/servers/stop.mjs "$state" >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

echo "== creating a fresh Wine prefix: $WINEPREFIX"
wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wineserver -w   # wineboot finishes its set-up in the background; let it settle

echo "== starting the local release mirror and the Agent status stand-in"
node tests/servers/start.mjs "$state"
if [ ! -f "$state/agent-status-8090.port" ]; then
  echo "port 8090 is in use on this machine; the silent install probes the Agent there" >&2
  exit 1
fi
mirror="http://127.0.0.1:$(cat "$state/mirror.port")/global/ok/"

# Machine-wide endpoint overrides (HKLM: only administrators can point the Toolbox elsewhere).
key='HKLM\SOFTWARE\Tessor Software GmbH\HalvexToolbox\Endpoints'
wine reg add "$key" /v ReleaseAPI /t REG_SZ /d "${mirror}v1/zelvo/windows/x64" /f >/dev/null
wine reg add "$key" /v DownloadBase /t REG_SZ /d "$mirror" /f >/dev/null

# The stand-in Agent reports readiness through the status server's file.
agent_dir='C:\Halvex Demo\Agent'
unix_agent_dir="$WINEPREFIX/drive_c/Halvex Demo/Agent"
mkdir -p "$unix_agent_dir"
printf 'status_file=Z:%s\n' "$(echo "$state/agent-status.json" | tr '/' '\\')" > "$unix_agent_dir/standin.ini"

exe="$here/build/HalvexToolbox.exe"
status=0
# Runs the Toolbox silently as a script would and reports its exit code.
toolbox() {
  echo
  echo "\$ HalvexToolbox.exe $*"
  set +e
  wine "$exe" "$@" </dev/null | cat
  local rc=${PIPESTATUS[0]}
  set -e
  echo "(exit code $rc)"
  [ "$rc" -eq 0 ] || status=$rc
}
# The service's start type ("Start": 0x2 automatic, 0x3 on demand) and state.
service_state() {
  wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\HalvexAgent' /v Start 2>/dev/null | tr -d '\r' \
    | grep -E "Start" | sed 's/^ */  /' || echo "  (no HalvexAgent service)"
  wine sc query HalvexAgent 2>/dev/null | tr -d '\r' | grep -E "STATE" | sed 's/^ */  /' || true
}
entry_state() {
  wine reg query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\HalvexAgent' 2>/dev/null | tr -d '\r' \
    | grep -E "DisplayName|DisplayVersion|InstallLocation|UninstallString" || echo "  (no uninstall entry)"
}

toolbox /S "/DIR=$agent_dir" '/LOG=C:\halvex-install.log'
echo
echo "== what the install left behind"
entry_state
service_state
echo "config.toml:"
sed 's/^/  /' "$unix_agent_dir/config.toml" 2>/dev/null | head -20 || true
echo "log copy: $(wc -l < "$WINEPREFIX/drive_c/halvex-install.log" 2>/dev/null || echo 0) JSON lines in C:\\halvex-install.log"
[ "$status" = 0 ] || exit "$status"

# The installer window, shown while the Agent is installed.
show_window() {
  echo
  echo "== the installer window, served to a browser (browser host)"
  out="$here/build/demo-output"
  addr="$out/address.txt"
  mkdir -p "$out"
  rm -f "$addr"
  echo "\$ HalvexToolbox.exe /BROWSER_HOST=<file>"
  wine "$exe" "/BROWSER_HOST=Z:${addr//\//\\}" </dev/null >/dev/null 2>&1 &
  window_pid=$!
  for _ in $(seq 1 120); do [ -s "$addr" ] && break; sleep 0.5; done
  if [ ! -s "$addr" ]; then echo "the installer window did not announce its address" >&2; exit 1; fi
  address="$(head -1 "$addr")"
  if [ "$ui" = show ]; then
    echo "The installer window is served at:"
    echo "  $address"
    echo "(close it to go on with the modify and uninstall; Ctrl+C ends the demo)"
    if [ -z "${HALVEX_DEMO_VIRTUAL_DISPLAY:-}" ] && command -v chromium >/dev/null; then
      chromium --no-first-run --app="$address" >/dev/null 2>&1 &
    else
      echo "Open it in a browser on this machine."
    fi
  else
    echo "Headless Chromium walks it (bash scripts/demo.sh --ui to see it yourself); screenshots:"
    node scripts/demo-ui.mjs "$address" "$out"
  fi
  wait "$window_pid" || true
  echo "(installer window closed)"
}
[ "$ui" = none ] || show_window

# Modify: the service no longer starts with Windows (and is restarted); nothing else changes.
toolbox /S /MODIFY /AUTOSTART=no
echo
echo "== after the modify (Start was 0x2, automatic)"
service_state

# Uninstall: service, firewall rules and uninstall entry go; the Agent's files and data stay.
toolbox /S /UNINSTALL
echo
echo "== after the uninstall"
service_state
entry_state
echo "left on disk in $agent_dir:"
ls "$unix_agent_dir" | sed 's/^/  /'
exit "$status"
