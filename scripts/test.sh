#!/usr/bin/env bash
# Builds HalvexToolbox.exe and every test, then runs all tests under Wine (and Xvfb for
# windows). The output ends with ctest's summary; any failing test fails the run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh
cmake --preset windows
cmake --build --preset windows

# The wine.prefix fixtures create a fresh prefix in build/ and end its processes afterwards.
xvfb-run -a --server-args="-screen 0 1280x800x24" ctest --preset windows
