#!/usr/bin/env bash
# Builds the benchmark programs if needed and runs them under Wine, one after another, each printing
# its own table. Arguments name the programs to run (cache_bench ...); without any, all of them run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZEMU_BUILD_DIR=${ZEMU_BUILD_DIR:-$root/build}
export ZEMU_WINEPREFIX=${ZEMU_WINEPREFIX:-$ZEMU_BUILD_DIR/wineprefix}
if [ ! -f "$ZEMU_BUILD_DIR/CMakeCache.txt" ]; then
  "$root/tools/build.sh"
else
  cmake "$ZEMU_BUILD_DIR" >/dev/null  # picks up bench/ in a tree configured before it existed
  cmake --build "$ZEMU_BUILD_DIR" --target benches -j "$(nproc)" >/dev/null
fi
"$root/tools/wine-prefix.sh"

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for exe in "$ZEMU_BUILD_DIR"/bench/*.exe; do names+=("$(basename "$exe" .exe)"); done
fi

status=0
for name in "${names[@]}"; do
  echo "== $name"
  "$root/tools/wine-run.sh" "$ZEMU_BUILD_DIR/bench/$name.exe" || status=$?
  echo
done
WINEPREFIX="$ZEMU_WINEPREFIX" wineserver -k 2>/dev/null || true
exit $status
