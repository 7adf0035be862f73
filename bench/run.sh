#!/usr/bin/env bash
# Builds the benchmark programs and their sample archives if needed and runs them under Wine.
# Without arguments, or with options only (--keep0-files N, --only SECTION), it runs host_bench,
# which prints the one table of the proxy as hosts use it; names run those programs (cache_bench).
# arc_bench runs bench/arc_bench.py: ARC00AM.SPI through the proxy against bsdtar natively.
# --soak runs the soak: 100,000 rounds of the archive calls with a faulting member, cache on and off.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZEMU_BUILD_DIR=${ZEMU_BUILD_DIR:-$root/build}
export ZEMU_WINEPREFIX=${ZEMU_WINEPREFIX:-$ZEMU_BUILD_DIR/wineprefix}
if [ ! -f "$ZEMU_BUILD_DIR/CMakeCache.txt" ]; then
  "$root/tools/build.sh"
fi
cmake "$ZEMU_BUILD_DIR" >/dev/null  # picks up bench/ in a tree configured before it existed
cmake --build "$ZEMU_BUILD_DIR" --target benches -j "$(nproc)" >/dev/null
"$root/tools/wine-prefix.sh"

options=()
names=()
if [ "${1:-}" = --soak ]; then
  # The soak (bench/soak.cpp): soak's own options follow (--rounds N, --every N, --cache on|off).
  shift
  names=(soak)
  options=("$@")
elif [ $# -eq 0 ] || [[ $1 == --* ]]; then
  names=(host_bench)
  options=("$@")
else
  names=("$@")
fi

status=0
for name in "${names[@]}"; do
  [ ${#names[@]} -gt 1 ] && echo "== $name"
  if [ "$name" = arc_bench ]; then
    python3 "$root/bench/arc_bench.py" "$ZEMU_BUILD_DIR" || status=$?
    continue
  fi
  "$root/tools/wine-run.sh" "$ZEMU_BUILD_DIR/bench/$name.exe" "${options[@]}" || status=$?
  [ ${#names[@]} -gt 1 ] && echo
done
WINEPREFIX="$ZEMU_WINEPREFIX" wineserver -k 2>/dev/null || true
exit $status
