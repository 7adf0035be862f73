#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's prefix (build/wineprefix unless
# ZEMU_WINEPREFIX names another), with Wine's own messages off. A 64-bit program (PE32+) goes
# straight to wine64: Debian's wine starts the 32-bit loader, which would hand it on at a cost of
# about 0.2 s a start.
# Under tools/test.sh every test holds one slot of the resource "wine" (ctest sets
# CTEST_RESOURCE_GROUP_0_WINE to "id:s<n>,slots:1"): the test then runs in that slot's own prefix
# and on its own display, so that its registry values, named objects and windows meet no other test.
set -e
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${ZEMU_WINEPREFIX:-$here/../build/wineprefix}
if [ -n "${CTEST_RESOURCE_GROUP_0_WINE:-}" ] && [ -n "${ZEMU_TEST_SLOTS_DIR:-}" ]; then
  slot=${CTEST_RESOURCE_GROUP_0_WINE#id:}
  slot=${slot%%,*}
  export WINEPREFIX=$ZEMU_TEST_SLOTS_DIR/$slot
  read -r DISPLAY < "$WINEPREFIX/.zemu-display"
  export DISPLAY
fi
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree=;mshtml=;winemenubuilder.exe=d}
wine64=/usr/lib/wine/wine64
if [ -x "$wine64" ] && [ -f "${1:-}" ]; then
  # The optional header's magic, 24 bytes after the PE header that e_lfanew (offset 60) points to.
  pe=$(od -An -tu4 -j60 -N4 -- "$1" 2>/dev/null | tr -d ' ')
  if [ -n "$pe" ] && [ "$(od -An -tx2 -j$((pe + 24)) -N2 -- "$1" 2>/dev/null | tr -d ' ')" = 020b ]; then
    loader=$wine64
  fi
fi
# Wine runs as a child of this script, so that a fault of Wine's own while it tears a finished
# process down reaches the caller as an exit code (139) rather than a signal: the tests then take
# their result from GoogleTest's verdict (tests/CMakeLists.txt says why). Wine ends with this
# script when the caller kills it (ctest at a test's timeout).
set +e
setpriv --pdeathsig KILL "${loader:-wine}" "$@"
exit $?
