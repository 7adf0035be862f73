#!/usr/bin/env bash
# Creates the Wine prefix for this build tree (once) and sets what tests rely on: no crash dialog
# (an unhandled fault ends the process instead of waiting for a click), the Mincho replacement
# for the dialog font, and a wineserver that stays up so each program starts in a fraction of a second.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${ZEMU_WINEPREFIX:-$here/../build/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
mkdir -p "$(dirname "$WINEPREFIX")"

if [ ! -f "$WINEPREFIX/.zemu-ready" ]; then
  wineboot -i >/dev/null 2>&1 || true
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
