#!/usr/bin/env bash
# Runs one Windows test executable under Wine and passes its output and exit code on.
# The output goes through a file, not straight to ctest's pipe: Wine's own long-lived
# processes (services.exe, explorer.exe, ...) inherit the standard handles of the program
# that started them, and would hold ctest's pipe open after the test has ended.
#
# A program that crashed fails the test whatever exit code Wine reports for it (the code of a
# process ended by the crash debugger is sometimes 0); its backtrace is in the output.
#
# HALVEX_RUN_LIMIT (seconds; ctest's own timeout leaves it at least 4.5 more minutes): a program still running then is
# stopped here, after the backtraces of every thread of the prefix's processes have been
# added to its output. ctest would kill this script without printing anything, and a hang
# would leave no trace of where it waited.
set -uo pipefail
out="$(mktemp)"
sleeper=""
trap 'rm -f "$out"; [[ -n "$sleeper" ]] && kill "$sleeper" 2>/dev/null' EXIT
limit="${HALVEX_RUN_LIMIT:-0}"

wine "$@" </dev/null >"$out" 2>&1 &
program=$!
rc=""
if (( limit > 0 )); then
  sleep "$limit" &
  sleeper=$!
  ended=""
  wait -n -p ended "$program" "$sleeper"
  status=$?
  if [[ "$ended" == "$program" ]]; then
    rc=$status
  else
    {
      echo
      echo "run-in-wine: $(basename "$1") still running after ${limit} s: stopping it; backtraces follow"
      timeout 60 wine winedbg --command "info process" </dev/null 2>&1
      timeout 180 wine winedbg --command "bt all" </dev/null 2>&1
    } >>"$out"
    kill "$program" 2>/dev/null
    sleep 5
    kill -9 "$program" 2>/dev/null
  fi
fi
if [[ -z "$rc" ]]; then
  wait "$program"
  rc=$?
fi
cat "$out"
if grep -q '^wine: Unhandled ' "$out"; then
  echo "run-in-wine: $(basename "$1") crashed (backtrace above)"
  (( rc != 0 )) || rc=1
fi
exit $rc
