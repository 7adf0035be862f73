#!/usr/bin/env bash
# Builds everything and runs every test under Wine: one Wine prefix for the run, an Xvfb display for
# the dialog tests, and the crash dialog off so that no test can hang. Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZEMU_BUILD_DIR=${ZEMU_BUILD_DIR:-$root/build}
export ZEMU_WINEPREFIX=${ZEMU_WINEPREFIX:-$ZEMU_BUILD_DIR/wineprefix}
"$root/tools/build.sh"
"$root/tools/wine-prefix.sh"
cd "$ZEMU_BUILD_DIR"
status=0
xvfb-run -a -s "-screen 0 1024x768x24" \
  ctest --output-on-failure -j "$(nproc)" --timeout 120 "$@" || status=$?
WINEPREFIX="$ZEMU_WINEPREFIX" wineserver -k 2>/dev/null || true
exit $status
