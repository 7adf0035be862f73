#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's prefix (build/wineprefix unless
# ZEMU_WINEPREFIX names another), with Wine's own messages off.
set -e
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${ZEMU_WINEPREFIX:-$here/../build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree=;mshtml=;winemenubuilder.exe=d}
exec wine "$@"
