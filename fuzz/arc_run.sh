#!/usr/bin/env bash
# Fuzzes ARC00AM.SPI of the 32-bit build tree under Wine (fuzz/arc_fuzz.cpp): seeds are the small
# archives of the tree's arc_archives/ (written by tests/members/libarchive/make_arc_archives.py),
# among them the regression inputs: the rar5 samples that looped and the archives with a changed
# data byte (flipped-*), each run unchanged first against the sample it was made from. WORKERS
# processes run side by side for SECONDS in all; a process that ends on a hang or a fault is
# started again with another random seed, and its input is kept in the output folder.
# Prints per format: inputs, listings that answered 0, extractions, those that answered 0, and
# wrong successes (entries extracted with success whose bytes are not the sample's); then the
# hangs and faults.
# Usage: fuzz/arc_run.sh [seconds, default 600] [workers, default 2]
# The build folder is $ZEMU_BUILD_DIR (default build/, built by tools/build.sh); the output folder
# $ZEMU_FUZZ_DIR/arc (default build-fuzz/arc).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZEMU_BUILD_DIR:-$root/build}
out=${ZEMU_FUZZ_DIR:-$root/build-fuzz}/arc
seconds=${1:-600}
workers=${2:-2}
member=$build/ARC00AM.SPI
archives=$build/arc_archives
[ -f "$member" ] && [ -d "$archives" ] || { echo "build the 32-bit tree first (tools/build.sh)"; exit 2; }
export ZEMU_WINEPREFIX=${ZEMU_WINEPREFIX:-$build/wineprefix}
"$root/tools/wine-prefix.sh" >/dev/null
rm -rf "$out"
mkdir -p "$out/kept"
i686-w64-mingw32-g++ -std=c++17 -O2 -Wall -Wextra -I"$root" -static -o "$out/arc_fuzz.exe" \
  "$root/fuzz/arc_fuzz.cpp"

win() { echo "Z:${1//\//\\}"; }

# The seed list: file, format, and the sample a regression input was made from.
format() {
  case $1 in
    *.rar) if head -c 8 "$2" | grep -q $'Rar!\x1a\x07\x01'; then echo rar5; else echo rar; fi ;;
    *.tar.xz) echo tar.xz ;; *.tar.zst) echo tar.zst ;; *.tar.gz|*.tgz) echo tar.gz ;;
    *.tar) echo tar ;; *.7z) echo 7z ;; *.zip) echo zip ;; *.cab) echo cab ;; *.lzh) echo lha ;;
    *.cpio) echo cpio ;; *.iso) echo iso ;; *.a) echo ar ;; *) echo - ;;
  esac
}
origin() {
  case $1 in
    flipped-stored.rar) echo test_read_format_rar.rar ;;
    flipped-compressed.rar) echo test_read_format_rar_compress_normal.rar ;;
    flipped-stored-rar5.rar) echo test_read_format_rar5_stored.rar ;;
    flipped-stored-block.cab) echo test_read_format_cab_1.cab ;;
    *) echo - ;;
  esac
}
# A gzip tarball, which the test archives lack: the sample tar without its large file.
tar -C "$archives/src" -czf "$out/small.tar.gz" readme.txt empty.txt docs
seedlist=$out/seeds.txt
: > "$seedlist"
for f in "$archives"/* "$out/small.tar.gz"; do
  [ -f "$f" ] || continue
  name=${f##*/}
  fmt=$(format "$name" "$f")
  [ "$fmt" != - ] || continue
  [ "$(stat -c %s "$f")" -le 262144 ] || continue  # the large samples would slow every input
  o=$(origin "$name")
  [ "$o" = - ] || o=$(win "$archives/$o")
  printf '%s\t%s\t%s\n' "$(win "$f")" "$fmt" "$o" >> "$seedlist"
done
echo "seeds: $(wc -l < "$seedlist") ($(cut -f2 "$seedlist" | sort | uniq -c | awk '{printf "%s %s, ", $2, $1}'))"

# One worker: runs the fuzzer again after each hang or fault until its time is spent.
work() {
  local id=$1 end=$(( $(date +%s) + seconds )) round=0 rc left
  while left=$(( end - $(date +%s) )); [ "$left" -gt 2 ]; do
    round=$((round + 1))
    set +e
    "$root/tools/wine-run.sh" "$out/arc_fuzz.exe" "$(win "$member")" "$(win "$seedlist")" \
      "$(win "$out/kept")" "$left" "$((id * 1000 + round))" > "$out/w$id-$round.txt" 2> "$out/w$id-$round.err"
    rc=$?
    set -e
    case $rc in
      0) ;;
      70) echo hang >> "$out/events" ;;
      *) echo "fault $rc" >> "$out/events" ;;
    esac
  done
}
: > "$out/events"
for ((w = 1; w <= workers; w++)); do work "$w" & done
wait
rm -f "$out"/kept/in-* 2>/dev/null || true

printf '%-8s %9s %9s %11s %11s %7s\n' format inputs listed extractions succeeded wrong
cat "$out"/w*.txt | awk -F'\t' 'NF == 6 { i[$1] += $2; l[$1] += $3; e[$1] += $4; s[$1] += $5; w[$1] += $6 }
  END { for (f in i) printf "%-8s %9d %9d %11d %11d %7d\n", f, i[f], l[f], e[f], s[f], w[f] }' | sort
echo "hangs: $(grep -c '^hang' "$out/events" || true), faults: $(grep -c '^fault' "$out/events" || true); kept inputs in $out/kept"
