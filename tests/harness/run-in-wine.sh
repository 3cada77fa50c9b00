#!/usr/bin/env bash
# Runs one Windows test executable under Wine and passes its output and exit code on.
# The output goes through a file, not straight to ctest's pipe: Wine's own long-lived
# processes (services.exe, explorer.exe, ...) inherit the standard handles of the program
# that started them, and would hold ctest's pipe open after the test has ended.
set -uo pipefail
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
wine "$@" </dev/null >"$out" 2>&1
rc=$?
cat "$out"
exit $rc
