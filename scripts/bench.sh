#!/usr/bin/env bash
# Benchmark: Download + VerifyHash of a large file from the local mirror under Wine, against
# the platform's ceiling (a minimal WinHTTP read loop + BCrypt SHA-512, bench/winhttp_ceiling)
# and against curl + sha512sum of the same file. The three run interleaved, round by round, so
# a busy moment of the machine hits all of them alike. Prints each round, the medians, and as
# its last line:
#   download+verify: N.NN x curl+sha512sum, N.NN x winhttp-ceiling
# Not a test: figures only. ROUNDS (default 5, at least 5) sets the number of rounds.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
rounds="${ROUNDS:-5}"
[ "$rounds" -ge 5 ] || rounds=5

cmake --preset windows >/dev/null
cmake --build --preset windows --target download_bench winhttp_ceiling halvex_fixtures >/dev/null

state="$here/build/bench-servers"
export HALVEX_FIXTURES="$here/build/tests/fixtures"
node tests/servers/start.mjs "$state" >/dev/null
export WINEPREFIX="$here/build/bench-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
tmp="$(mktemp -d)"
trap 'node tests/servers/stop.mjs "$state" >/dev/null; wineserver -k 2>/dev/null || true; rm -rf "$tmp"' EXIT
url="http://127.0.0.1:$(cat "$state/mirror.port")/global/ok/files/large"

[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
wineserver -p 2>/dev/null || true  # keep the Wine server up between rounds

curl -s -o "$tmp/ref.bin" "$url"
hash="$(sha512sum "$tmp/ref.bin" | cut -d' ' -f1)"
size="$(stat -c %s "$tmp/ref.bin")"
echo "file: $size bytes from $url, $rounds rounds"

# One round of a Windows program; its line goes to the named results file.
wine_round() {
  local exe="$1" name="$2" r="$3" line
  line="$(wine "$exe" "$url" "$hash" 1 </dev/null 2>&1)" || { echo "$line"; exit 1; }
  line="round $r ${line#round 1 }"
  echo "$line" >>"$tmp/$name.txt"
  printf '%-9s%s\n' "$name" "$line"
}

: >"$tmp/toolbox.txt"; : >"$tmp/ceiling.txt"; : >"$tmp/curl.txt"
wine build/bench/winhttp_ceiling.exe "$url" "$hash" 1 </dev/null >/dev/null 2>&1  # warm-up
for r in $(seq 1 "$rounds"); do
  wine_round build/bench/download_bench.exe toolbox "$r"
  wine_round build/bench/winhttp_ceiling.exe ceiling "$r"
  start=$(date +%s%N)
  curl -s -o "$tmp/c.bin" "$url"
  sha512sum "$tmp/c.bin" >/dev/null
  end=$(date +%s%N)
  line="round $r total_ms $(( (end - start) / 1000000 ))"
  echo "$line" >>"$tmp/curl.txt"
  printf '%-9s%s\n' curl "$line"
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
t_toolbox=$(awk '{print $NF}' "$tmp/toolbox.txt" | median)
t_ceiling=$(awk '{print $NF}' "$tmp/ceiling.txt" | median)
t_curl=$(awk '{print $NF}' "$tmp/curl.txt" | median)
cpu_of() { awk '{for (i = 1; i < NF; i++) if ($i == "cpu_ms") print $(i + 1)}' "$1" | median; }
echo "median total_ms: toolbox ${t_toolbox}, winhttp-ceiling ${t_ceiling}, curl+sha512sum ${t_curl}"
echo "median cpu_ms (processor time under Wine): toolbox $(cpu_of "$tmp/toolbox.txt"), winhttp-ceiling $(cpu_of "$tmp/ceiling.txt")"
awk -v a="$t_toolbox" -v b="$t_curl" -v c="$t_ceiling" \
  'BEGIN {printf "download+verify: %.2f x curl+sha512sum, %.2f x winhttp-ceiling\n", a/b, a/c}'
