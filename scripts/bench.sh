#!/usr/bin/env bash
# Benchmark: Download + VerifyHash of a large file from the local mirror under Wine, against
# curl + sha512sum of the same file in the same run. Prints each round and the ratio of the
# medians. Not a test: figures only.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
rounds="${ROUNDS:-5}"

cmake --preset windows >/dev/null
cmake --build --preset windows --target download_bench halvex_fixtures >/dev/null

state="$here/build/bench-servers"
export HALVEX_FIXTURES="$here/build/tests/fixtures"
node tests/servers/start.mjs "$state" >/dev/null
trap 'node tests/servers/stop.mjs "$state" >/dev/null; WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true' EXIT
url="http://127.0.0.1:$(cat "$state/mirror.port")/global/ok/files/large"

export WINEPREFIX="$here/build/bench-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1

tmp="$(mktemp -d)"
curl -s -o "$tmp/ref.bin" "$url"
hash="$(sha512sum "$tmp/ref.bin" | cut -d' ' -f1)"
size="$(stat -c %s "$tmp/ref.bin")"
echo "file: $size bytes from $url"

wine build/bench/download_bench.exe "$url" "$hash" "$rounds" </dev/null >"$tmp/toolbox.txt" 2>&1 || { cat "$tmp/toolbox.txt"; exit 1; }
sed 's/^/toolbox  /' "$tmp/toolbox.txt"

: >"$tmp/curl.txt"
for r in $(seq 1 "$rounds"); do
  start=$(date +%s%N)
  curl -s -o "$tmp/c.bin" "$url"
  sha512sum "$tmp/c.bin" >/dev/null
  end=$(date +%s%N)
  echo "round $r total_ms $(( (end - start) / 1000000 ))" | tee -a "$tmp/curl.txt" | sed 's/^/curl     /'
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
t_toolbox=$(awk '{print $NF}' "$tmp/toolbox.txt" | median)
t_curl=$(awk '{print $NF}' "$tmp/curl.txt" | median)
echo "median total: toolbox ${t_toolbox} ms, curl+sha512sum ${t_curl} ms"
awk -v a="$t_toolbox" -v b="$t_curl" 'BEGIN {printf "ratio toolbox/curl: %.2f\n", a/b}'
rm -rf "$tmp"
