#!/usr/bin/env bash
# Builds the benchmark programs and their sample archives if needed and runs them under Wine.
# Without arguments, or with options only (--keep0-files N, --only SECTION), it runs host_bench,
# which prints the one table of the proxy as hosts use it; names run those programs (cache_bench),
# options after the names go to them (bridge_bench --batches 15: the bridge against the same
# member in process, in the 32-bit tree).
# arc_bench runs bench/arc_bench.py: ARC00AM.SPI through the proxy against bsdtar natively.
# peer_bench runs bench/peer_bench.py in each tree: the proxy with ARC00AM, ARC00AM alone and
# bsdtar.exe built from the same libarchive, whole processes under Wine (--quick: small sets).
# --soak runs the soak: 100,000 rounds of the archive calls with a faulting member, cache on and off.
# Each program runs in both trees that tools/build.sh makes, the 32-bit one (ZEMU00AM.SPI and its
# members) and the 64-bit one in x64/ (ZEMU00AM.SPH), wherever it is built; ZEMU_ARCHES="i686" or
# "x86_64" runs one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZEMU_BUILD_DIR=${ZEMU_BUILD_DIR:-$root/build}
export ZEMU_WINEPREFIX=${ZEMU_WINEPREFIX:-$ZEMU_BUILD_DIR/wineprefix}
trees=()
for arch in ${ZEMU_ARCHES:-i686 x86_64}; do
  case $arch in
    i686) trees+=("$ZEMU_BUILD_DIR") ;;
    x86_64) trees+=("$ZEMU_BUILD_DIR/x64") ;;
    *) echo "run.sh: no such architecture: $arch (i686 or x86_64)" >&2; exit 2 ;;
  esac
done
for tree in "${trees[@]}"; do
  if [ ! -f "$tree/CMakeCache.txt" ]; then
    "$root/tools/build.sh"
  fi
  cmake "$tree" >/dev/null  # picks up bench/ in a tree configured before it existed
  cmake --build "$tree" --target benches -j "$(nproc)" >/dev/null
done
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
  # Names of programs, then their options (bridge_bench --batches 15).
  while [ $# -gt 0 ] && [[ $1 != --* ]]; do
    names+=("$1")
    shift
  done
  options=("$@")
fi

status=0
for name in "${names[@]}"; do
  if [ "$name" = peer_bench ]; then
    # bench/peer_bench.py, once a tree, on samples both trees share.
    for tree in "${trees[@]}"; do
      echo "== $name: $tree"
      python3 "$root/bench/peer_bench.py" "$tree" --samples "$ZEMU_BUILD_DIR/bench/peer_samples" \
        "${options[@]}" || status=$?
    done
    continue
  fi
  if [ "$name" = arc_bench ]; then
    [ ${#names[@]} -gt 1 ] && echo "== $name"
    python3 "$root/bench/arc_bench.py" "$ZEMU_BUILD_DIR" || status=$?
    continue
  fi
  for tree in "${trees[@]}"; do
    [ -f "$tree/bench/$name.exe" ] || continue  # some programs exist for one width only
    case $tree in
      */x64) echo "== $name: 64-bit, ZEMU00AM.SPH and the .SPH members" ;;
      *) echo "== $name: 32-bit, ZEMU00AM.SPI and the .SPI members" ;;
    esac
    "$root/tools/wine-run.sh" "$tree/bench/$name.exe" "${options[@]}" || status=$?
    echo
  done
done
WINEPREFIX="$ZEMU_WINEPREFIX" wineserver -k 2>/dev/null || true
exit $status
