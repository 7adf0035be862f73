#!/usr/bin/env bash
# Creates the Wine prefix for this build tree (once) and sets what tests rely on: no crash dialog
# (an unhandled fault ends the process instead of waiting for a click), the Mincho replacement
# for the dialog font, and a wineserver that stays up so each program starts in a fraction of a second.
# The prefix is a WoW64 one (WINEARCH=win64), which runs the 32-bit and the 64-bit programs; one
# made for 32-bit programs only cannot run 64-bit ones and is made anew.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${ZEMU_WINEPREFIX:-$here/../build/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
mkdir -p "$(dirname "$WINEPREFIX")"

if [ -f "$WINEPREFIX/system.reg" ] && ! grep -q '^#arch=win64' "$WINEPREFIX/system.reg"; then
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
fi
if [ ! -f "$WINEPREFIX/.zemu-ready" ]; then
  WINEARCH=win64 wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  reg() { wine reg add "$@" /f >/dev/null 2>&1; }
  reg 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0
  # The dialog asks for "ＭＳ 明朝" (MS Mincho); Wine has no Japanese font of its own.
  wine regedit /S "$here/wine-fonts.reg" >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.zemu-ready"
fi
wineserver -p >/dev/null 2>&1 || true
# The first program of a fresh server starts Wine's background services, which inherit and keep
# its output open; started here, they never hold up a test program whose output is read.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
