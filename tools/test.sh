#!/usr/bin/env bash
# Builds both trees and runs every test of both under Wine in one ctest run. The 64-bit tests are
# named "x64.<name>". Tests run side by side in slots: each slot is a WoW64 Wine prefix of its own
# (32-bit and 64-bit programs side by side) with its own wineserver and its own Xvfb display, and
# every test holds one slot of the ctest resource "wine" for its whole run (tools/wine-run.sh picks
# the slot's prefix and display). So a test's registry values (IniFile), named objects (the
# dialog's mutex, the helper's channel), windows and Wine services are its own, and the run needs
# no lock. The prefixes are made once per build tree and kept; the crash dialog is off in each, so
# that no test can hang. ZEMU_TEST_SLOTS sets the number of slots (default: one per core).
# Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZEMU_BUILD_DIR=${ZEMU_BUILD_DIR:-$root/build}
export ZEMU_WINEPREFIX=${ZEMU_WINEPREFIX:-$ZEMU_BUILD_DIR/wineprefix}
"$root/tools/build.sh"

slots=${ZEMU_TEST_SLOTS:-$(nproc)}
[ "$slots" -ge 1 ] || slots=1
export ZEMU_TEST_SLOTS_DIR=$ZEMU_BUILD_DIR/wineslots
mkdir -p "$ZEMU_TEST_SLOTS_DIR"

displays=()
stop() {
  for ((i = 0; i < slots; i++)); do
    WINEPREFIX="$ZEMU_TEST_SLOTS_DIR/s$i" wineserver -k 2>/dev/null || true
  done
  WINEPREFIX="$ZEMU_WINEPREFIX" wineserver -k 2>/dev/null || true
  for pid in "${displays[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop EXIT

# An Xvfb display on the first free number from next on, in shown. Another run may take a number
# between the look and the start, so a server that does not come up moves on to the next. Only
# programs that hold the run's cookie (XAUTHORITY) may connect, as with xvfb-run.
export XAUTHORITY=$ZEMU_TEST_SLOTS_DIR/Xauthority
: > "$XAUTHORITY"
cookie=$(mcookie)
next=110
start_display() {
  while :; do
    local n=$next
    next=$((next + 1))
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    xauth -q -f "$XAUTHORITY" add ":$n" . "$cookie"
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -auth "$XAUTHORITY" >/dev/null 2>&1 &
    local pid=$!
    for _ in $(seq 100); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$pid" 2>/dev/null; then
      displays+=("$pid")
      shown=$n
      return
    fi
    kill "$pid" 2>/dev/null || true
  done
}

# The slots: a display each, then their prefixes made (the first time) and started side by side.
resources='{"version": {"major": 1, "minor": 0}, "local": [{"wine": ['
for ((i = 0; i < slots; i++)); do
  start_display
  echo ":$shown" > "$ZEMU_TEST_SLOTS_DIR/s$i.display"
  [ "$i" -gt 0 ] && resources+=', '
  resources+="{\"id\": \"s$i\", \"slots\": 1}"
done
resources+=']}]}'
echo "$resources" > "$ZEMU_TEST_SLOTS_DIR/resources.json"

# A slot's prefix is a copy of the build tree's prefix, made once: the system folders' 1.2 GB of
# Wine's own libraries are hard links (nothing writes them but a Wine upgrade, which rewrites every
# prefix alike), everything else (registry, users' folders) a real copy.
DISPLAY=$(cat "$ZEMU_TEST_SLOTS_DIR/s0.display") "$root/tools/wine-prefix.sh"
make_slot() {
  local slot=$1
  [ -f "$slot/.zemu-ready" ] && return
  rm -rf "$slot"
  mkdir -p "$slot"
  local shared=(./drive_c/windows/system32 ./drive_c/windows/syswow64)
  tar -C "$ZEMU_WINEPREFIX" "${shared[@]/#/--exclude=}" --exclude=./.zemu-ready \
    --exclude=./wineserver -cf - . | tar -C "$slot" -xf -
  for folder in "${shared[@]}"; do
    if [ -d "$ZEMU_WINEPREFIX/$folder" ]; then cp -al "$ZEMU_WINEPREFIX/$folder" "$slot/$folder"; fi
  done
  touch "$slot/.zemu-ready"
}
pids=()
for ((i = 0; i < slots; i++)); do
  (
    make_slot "$ZEMU_TEST_SLOTS_DIR/s$i"
    DISPLAY=$(cat "$ZEMU_TEST_SLOTS_DIR/s$i.display") \
      ZEMU_WINEPREFIX="$ZEMU_TEST_SLOTS_DIR/s$i" "$root/tools/wine-prefix.sh"
  ) &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
# Each slot's desktop is started by a keeper that holds it for the whole run, with its output going
# nowhere (tests/desktop/desktop_keeper.cpp says why); the tests start once every desktop is up.
keeper=$ZEMU_BUILD_DIR/tests/desktop_keeper.exe
[ -f "$keeper" ] || keeper=$ZEMU_BUILD_DIR/x64/tests/desktop_keeper.exe
for ((i = 0; i < slots; i++)); do
  slot=$ZEMU_TEST_SLOTS_DIR/s$i
  cp "$slot.display" "$slot/.zemu-display"
  rm -f "$slot/drive_c/.zemu-desktop"
  DISPLAY=$(cat "$slot.display") ZEMU_WINEPREFIX="$slot" \
    "$root/tools/wine-run.sh" "$keeper" 'C:\.zemu-desktop' </dev/null >/dev/null 2>&1 &
done
for ((i = 0; i < slots; i++)); do
  for _ in $(seq 600); do
    [ -e "$ZEMU_TEST_SLOTS_DIR/s$i/drive_c/.zemu-desktop" ] && break
    sleep 0.1
  done
  [ -e "$ZEMU_TEST_SLOTS_DIR/s$i/drive_c/.zemu-desktop" ] ||
    { echo "test.sh: the desktop of slot s$i did not come up" >&2; exit 1; }
done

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
# The tests are listed (gtest discovery) in the build tree's prefix, on the first slot's display.
DISPLAY=$(cat "$ZEMU_TEST_SLOTS_DIR/s0.display") \
  ctest --output-on-failure -j "$slots" --resource-spec-file "$ZEMU_TEST_SLOTS_DIR/resources.json" \
  --timeout 120 "$@"
