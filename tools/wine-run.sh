#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's prefix (build/wineprefix unless
# ZEMU_WINEPREFIX names another), with Wine's own messages off. A 64-bit program (PE32+) goes
# straight to wine64: Debian's wine starts the 32-bit loader, which would hand it on at a cost of
# about 0.2 s a start.
set -e
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${ZEMU_WINEPREFIX:-$here/../build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree=;mshtml=;winemenubuilder.exe=d}
wine64=/usr/lib/wine/wine64
if [ -x "$wine64" ] && [ -f "${1:-}" ]; then
  # The optional header's magic, 24 bytes after the PE header that e_lfanew (offset 60) points to.
  pe=$(od -An -tu4 -j60 -N4 -- "$1" 2>/dev/null | tr -d ' ')
  if [ -n "$pe" ] && [ "$(od -An -tx2 -j$((pe + 24)) -N2 -- "$1" 2>/dev/null | tr -d ' ')" = 020b ]; then
    exec "$wine64" "$@"
  fi
fi
exec wine "$@"
