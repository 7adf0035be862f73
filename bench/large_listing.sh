#!/usr/bin/env bash
# zemuhost listing a zip of a million stored entries through the proxy and its zip member, and an
# 8-bit plug-in's listing of as many (the fixture member's Generate), in both widths, each run
# started from the shell as a user starts it, its output to a file. For each run: the wall time
# (Wine's start of the process included), the peak working set (VmHWM of the Wine process) and
# the peak of its private resident memory (RssAnon, sampled every 50 ms), from /proc.
# With ZEMU_BEFORE_DIR set to the build folder of another revision (its zemuhost.exe and
# x64/zemuhost.exe), that zemuhost runs beside this tree's in alternating rounds, with this
# tree's proxy and members; the figures are medians with their ranges over the rounds.
#
# Then the proxy's own path once, in 32-bit: its peak with the listing cache off and on, and
# what a host without the large-address flag gets (ROUNDS 0 runs that part alone).
#
# usage: bench/large_listing.sh [ENTRIES [ROUNDS]]    (1,000,000 entries, 3 rounds)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZEMU_BUILD_DIR=${ZEMU_BUILD_DIR:-$root/build}
export ZEMU_WINEPREFIX=${ZEMU_WINEPREFIX:-$ZEMU_BUILD_DIR/wineprefix}
entries=${1:-1000000}
rounds=${2:-3}
before=${ZEMU_BEFORE_DIR:-}
[ -f "$ZEMU_BUILD_DIR/x64/CMakeCache.txt" ] || "$root/tools/build.sh"
for tree in "$ZEMU_BUILD_DIR" "$ZEMU_BUILD_DIR/x64"; do
  cmake --build "$tree" --target zemuhost zemu00am zip00am fixtures -j "$(nproc)" >/dev/null
done
"$root/tools/wine-prefix.sh"
work=$ZEMU_BUILD_DIR/bench/large
rm -rf "$work"
mkdir -p "$work"
winpath() { echo "Z:${1//\//\\}"; }

# Entry k is dKKK/fNNNNNNN.txt (k % 1000, k), holding "entry NNNNNNN\n", stored; the counts in a
# zip64 end record.
python3 - "$work/million.zip" "$entries" <<'PY'
import struct, sys, zlib
out, count = sys.argv[1], int(sys.argv[2])
local, central = bytearray(), bytearray()
date = (2026 - 1980) << 9 | 12 << 5 | 21
for k in range(count):
    name, data = b"d%03d/f%07d.txt" % (k % 1000, k), b"entry %07d\n" % k
    crc, at = zlib.crc32(data), len(local)
    local += struct.pack("<IHHHHHIIIHH", 0x04034b50, 10, 0, 0, 0, date, crc, len(data), len(data),
                         len(name), 0) + name + data
    central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 10, 0, 0, 0, date, crc, len(data),
                           len(data), len(name), 0, 0, 0, 0, 0, at) + name
short = min(count, 0xFFFF)
tail = struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, count, count, len(central), len(local))
tail += struct.pack("<IIQI", 0x07064b50, 0, len(local) + len(central), 1)
tail += struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, short, short, len(central), len(local), 0)
with open(out, "wb") as f:
    f.write(local + central + tail)
PY
echo "listed by the fixture" > "$work/any.gen"

# A viewer folder per width and side: the proxy, set up for the zip member, and the zemuhost of
# that side; the 8-bit plug-in beside them.
setup() {  # setup SIDE TREE ZEMUHOST SUFFIX
  local v=$work/$1 tree=$2
  mkdir -p "$v/members"
  cp "$tree/ZEMU00AM$4" "$v/"
  cp "$3" "$v/zemuhost.exe"
  cp "$tree/ZIP00AM$4" "$v/members/"
  cp "$tree/fixtures/fixture${4,,}" "$v/GEN$4"
  printf '[fixture]\r\nAccept=*\r\nLog=-\r\nGenerate=%s\r\n' "$entries" > "$v/GEN.ini"
  "$root/tools/wine-run.sh" "$v/zemuhost.exe" setup "$(winpath "$v/members")" >/dev/null
}
sides=(after)
[ -n "$before" ] && sides=(before after)
for width in 32 64; do
  tree=$ZEMU_BUILD_DIR suffix=.SPI
  [ $width = 64 ] && tree=$ZEMU_BUILD_DIR/x64 suffix=.SPH
  setup "after$width" "$tree" "$tree/zemuhost.exe" $suffix
  if [ -n "$before" ]; then
    host=$before/zemuhost.exe
    [ $width = 64 ] && host=$before/x64/zemuhost.exe
    setup "before$width" "$tree" "$host" $suffix
  fi
done

# One run: "seconds peak-rss-kB peak-anon-kB exit-code", the listing in $work/out.txt.
measure() {
  local start end pid hwm=0 anon=0 a rc
  start=$(date +%s.%N)
  "$root/tools/wine-run.sh" "$@" > "$work/out.txt" 2> "$work/err.txt" &
  local runner=$!
  pid=
  while kill -0 "$runner" 2>/dev/null; do
    [ -z "$pid" ] && pid=$(pgrep -P "$runner" | head -1 || true)
    if [ -n "$pid" ] && [ -r "/proc/$pid/status" ]; then
      a=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
      [ -n "$a" ] && [ "$a" -gt "$anon" ] && anon=$a
      a=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
      [ -n "$a" ] && [ "$a" -gt "$hwm" ] && hwm=$a
    fi
    sleep 0.05
  done
  rc=0
  wait "$runner" || rc=$?
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc) $hwm $anon $rc"
}

results=$work/results.txt
: > "$results"
for ((r = 1; r <= rounds; r++)); do
  for width in 32 64; do
    suffix=.SPI
    [ $width = 64 ] && suffix=.SPH
    for side in "${sides[@]}"; do
      v=$work/$side$width
      for kind in zip 8-bit; do
        if [ $kind = zip ]; then
          m=$(measure "$v/zemuhost.exe" list "$(winpath "$work/million.zip")")
        else
          m=$(measure "$v/zemuhost.exe" --plugin "$(winpath "$v/GEN$suffix")" list \
            "$(winpath "$work/any.gen")")
        fi
        lines=$(wc -l < "$work/out.txt")
        echo "$width $side $kind $m $lines" >> "$results"
        echo "round $r: $width-bit $side $kind: $m, $lines lines $(head -c 200 "$work/err.txt")"
      done
    done
  done
done

echo
echo "load: $(uptime)"
if [ "$rounds" -gt 0 ]; then
echo "zemuhost list of $entries entries, output to a file; medians (ranges) over $rounds rounds"
printf '%-6s %-7s %-6s %-22s %-26s %-26s %s\n' width side input "seconds" "peak working set (MB)" \
  "peak private resident (MB)" "exit, lines"
python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    w, side, kind, sec, hwm, anon, rc, lines = line.split()
    rows.setdefault((w, side, kind), []).append((float(sec), int(hwm) / 1000, int(anon) / 1000, rc, lines))
def fig(values, fmt):
    return f"{fmt % statistics.median(values)} ({fmt % min(values)}-{fmt % max(values)})"
for (w, side, kind), runs in rows.items():
    print(f"{w + '-bit':<6} {side:<7} {kind:<6} {fig([r[0] for r in runs], '%.1f'):<22} "
          f"{fig([r[1] for r in runs], '%.0f'):<26} {fig([r[2] for r in runs], '%.0f'):<26} "
          f"{','.join(sorted({r[3] for r in runs}))}, {','.join(sorted({r[4] for r in runs}))}")
PY
fi

# The proxy's own path, in a 32-bit host, once (the proxy is the same on both sides): the zip
# member, whose wide listing the proxy hands on as it is, and the 8-bit fixture as a member, whose
# listing the proxy widens into a block of its own; each with the listing cache off and on (a
# copy of the listing kept). The same again in a copy of zemuhost without the large-address flag,
# which must end with the member's or the proxy's result 4, never a fault.
p=$work/proxy32
mkdir -p "$p/members"
cp "$ZEMU_BUILD_DIR/ZEMU00AM.SPI" "$ZEMU_BUILD_DIR/zemuhost.exe" "$p/"
cp "$ZEMU_BUILD_DIR/ZIP00AM.SPI" "$p/members/"
cp "$ZEMU_BUILD_DIR/fixtures/fixture.spi" "$p/members/GEN.SPI"
printf '[fixture]\r\nAccept=*\r\nLog=-\r\nGenerate=%s\r\nFilter0=*.gen\r\nName0=generated\r\n' \
  "$entries" > "$p/members/GEN.ini"
"$root/tools/wine-run.sh" "$p/zemuhost.exe" setup "$(winpath "$p/members")" >/dev/null
python3 - "$p/zemuhost.exe" "$p/zemuhost2g.exe" <<'PY'
import struct, sys
image = bytearray(open(sys.argv[1], "rb").read())
at = struct.unpack_from("<I", image, 0x3C)[0] + 4 + 18  # the file header's characteristics
struct.pack_into("<H", image, at, struct.unpack_from("<H", image, at)[0] & ~0x20)
open(sys.argv[2], "wb").write(image)
PY
echo
echo "The proxy's path, 32-bit, once each: seconds, peak working set kB, peak private resident kB,"
echo "exit code; lines listed; what zemuhost said"
for cache in 0 1; do
  sed -i "s/^CacheEnable=.*/CacheEnable=$cache/" "$p/ZEMU.INI"
  for host in zemuhost zemuhost2g; do
    for input in million.zip any.gen; do
      m=$(measure "$p/$host.exe" list "$(winpath "$work/$input")")
      printf '%-11s cache %s %-12s %s, %s lines %s\n' "$host" "$cache" "$input" "$m" \
        "$(wc -l < "$work/out.txt")" "$(head -c 120 "$work/err.txt")"
    done
  done
done
