#!/usr/bin/env bash
# Takes the picture docs/zemucfg.png (or the file named as the first argument): the configuration
# dialog as a user who has just copied the release into a viewer sees it on a Japanese Windows. The dialog
# runs inside Wine's virtual desktop, which draws its title bar, on an Xvfb display of its own;
# the prefix replaces the dialog font "ＭＳ 明朝" with IPAMincho. Builds first if needed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZEMU_BUILD_DIR=${ZEMU_BUILD_DIR:-$root/build}
export ZEMU_WINEPREFIX=${ZEMU_WINEPREFIX:-$ZEMU_BUILD_DIR/wineprefix}
# ZEMU_SHOT_WIDTH=64: the 64-bit module with a 64-bit member and two 32-bit ones, which it runs in
# zemuhelper32.exe, in one list (docs/zemucfg64.png).
width=${ZEMU_SHOT_WIDTH:-32}
if [ "$width" = 64 ]; then out=${1:-$root/docs/zemucfg64.png}; else out=${1:-$root/docs/zemucfg.png}; fi
"$root/tools/build.sh" >/dev/null
"$root/tools/wine-prefix.sh"
# Wine draws the title bar's buttons with its own Marlett font, which Debian ships apart and which
# reaches a prefix only when the prefix is made after it; the picture's prefix gets a copy.
marlett=/usr/share/wine/fonts/marlett.ttf
if [ ! -f "$marlett" ]; then
  as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends fonts-wine
fi
[ -f "$ZEMU_WINEPREFIX/drive_c/windows/Fonts/marlett.ttf" ] ||
  cp "$marlett" "$ZEMU_WINEPREFIX/drive_c/windows/Fonts/"
build=$ZEMU_BUILD_DIR
desktop=800x600  # the virtual desktop, and the Xvfb screen it fills

# The files lie on the prefix's drive C:, so the dialog shows a folder as a user would have one.
drive_c=$ZEMU_WINEPREFIX/drive_c
work=$drive_c/Susie
winpath() { local p=${1#"$drive_c"}; printf 'C:%s' "${p//\//\\}"; }
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"
# What a user gets: the proxy and the release's member side by side in the viewer's plug-in folder,
# no settings file yet. Opening the dialog runs the first-run scan, so the picture shows the member
# found and every setting at its default.
if [ "$width" = 64 ]; then
  module=ZEMU00AM.SPH
  host_exe=$build/x64/tests/dialog_opener.exe
  cp "$build/x64/ZEMU00AM.SPH" "$build/x64/ARC00AM.SPH" "$build/x64/zemuhelper32.exe" "$work/"
  cp "$build/TAR00AM.SPI" "$build/ZIP00AM.SPI" "$work/"
else
  module=ZEMU00AM.SPI
  host_exe=$build/tests/dialog_opener.exe
  cp "$build/ZEMU00AM.SPI" "$build/ARC00AM.SPI" "$work/"
fi

cat > "$work/take.sh" <<SHOT
set -euo pipefail
export WINEPREFIX="$ZEMU_WINEPREFIX" WINEDEBUG=-all LC_ALL=${ZEMU_SHOT_LOCALE:-ja_JP.UTF-8}
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
# The proxy finds ZEMU.INI beside itself only while no IniFile value names another file.
wine reg delete 'HKCU\\Software\\Vo.\\ZEMU' /v IniFile /f >/dev/null 2>&1 || true
wine reg delete 'HKCU\\Software\\Vo.\\ZEMU' /v IniFile64 /f >/dev/null 2>&1 || true
wine explorer /desktop=zemucfg,$desktop "$host_exe" \\
  "$(winpath "$work/$module")" "$(winpath "$work/ready")" "$(winpath "$work/done")" 0 &
opener=\$!
for i in \$(seq 1 600); do [ -f "$work/ready" ] && break; sleep 0.1; done
[ -f "$work/ready" ] || { echo "the dialog did not open" >&2; kill \$opener; exit 1; }
sleep 0.3
xwd -root -silent > "$work/shot.xwd"
touch "$work/done"
wait \$opener || true
SHOT
xvfb-run -a -s "-screen 0 ${desktop}x24" bash "$work/take.sh"
# The dialog's window, as the opener measured it: x y width height.
read -r x y w h < "$work/ready"
mkdir -p "$(dirname "$out")"
convert "xwd:$work/shot.xwd" -crop "${w}x${h}+${x}+${y}" +repage -strip "PNG24:$out"
echo "$out"
