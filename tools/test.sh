#!/usr/bin/env bash
# Builds both trees and runs every test of both under Wine in one ctest run: one WoW64 Wine prefix
# for both (32-bit programs and 64-bit ones side by side), an Xvfb display for the dialog tests,
# and the crash dialog off so that no test can hang. The 64-bit tests are named "x64.<name>", and
# the resource locks (registry value, display) hold across both trees. Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZEMU_BUILD_DIR=${ZEMU_BUILD_DIR:-$root/build}
export ZEMU_WINEPREFIX=${ZEMU_WINEPREFIX:-$ZEMU_BUILD_DIR/wineprefix}
"$root/tools/build.sh"
"$root/tools/wine-prefix.sh"

# One test file that takes in the test files of both trees.
both=$ZEMU_BUILD_DIR/all-tests
mkdir -p "$both"
{
  echo "# Written by tools/test.sh: the tests of every tree built."
  for arch in ${ZEMU_ARCHES:-i686 x86_64}; do
    case $arch in
      i686) echo "subdirs(\"$ZEMU_BUILD_DIR\")" ;;
      x86_64) echo "subdirs(\"$ZEMU_BUILD_DIR/x64\")" ;;
    esac
  done
} > "$both/CTestTestfile.cmake"

cd "$both"
status=0
xvfb-run -a -s "-screen 0 1024x768x24" \
  ctest --output-on-failure -j "$(nproc)" --timeout 120 "$@" || status=$?
WINEPREFIX="$ZEMU_WINEPREFIX" wineserver -k 2>/dev/null || true
exit $status
