#!/usr/bin/env bash
# The main job: builds everything, then shows the proxy routing real archives. It makes a tar, a
# zip, a solid 7z and a tar.xz with the standard tools and takes an lzh and a rar from libarchive's
# source package, puts ARC00AM.SPI (the member on libarchive) in a member folder, points the proxy
# at it with zemuhost's setup, lists and extracts every archive through the proxy and compares the
# files with the originals. The same is shown for a 64-bit host: ZEMU00AM.SPH with ARC00AM.SPH,
# driven by the 64-bit zemuhost. It leaves a release folder and its zip in build/release for a
# Windows machine, with both widths side by side.
# The test suite runs it on its built trees (e2e.Demo): ZEMU_DEMO_BUILT=1 skips the set-up, the
# builds and the prefix, and ZEMU_DEMO_DIR names the folder for the samples and the release.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZEMU_BUILD_DIR=${ZEMU_BUILD_DIR:-$root/build}
export ZEMU_WINEPREFIX=${ZEMU_WINEPREFIX:-$ZEMU_BUILD_DIR/wineprefix}
build=$ZEMU_BUILD_DIR
wine() { "$root/tools/wine-run.sh" "$@"; }
# One line for each step before the transcript, so that a long first build shows what it is doing.
step() { echo "demo: $*"; }

if [ "${ZEMU_DEMO_BUILT:-0}" = 1 ]; then
  step "using the built trees in ${build#"$root"/}"
else
  step "checking the tools it needs (tools/setup.sh; the first time it installs Debian packages)"
  "$root/tools/setup.sh" >/dev/null
  for arch in i686 x86_64; do
    case $arch in
      i686) tree=$build width=32 ;;
      x86_64) tree=$build/x64 width=64 ;;
    esac
    if [ -f "$tree/CMakeCache.txt" ]; then
      step "building the $width-bit tree in ${tree#"$root"/} (only what changed)"
    else
      step "building the $width-bit tree in ${tree#"$root"/} (first time: third-party libraries, several minutes)"
    fi
    ZEMU_ARCHES=$arch "$root/tools/build.sh" >/dev/null
  done
  if [ -f "$ZEMU_WINEPREFIX/.zemu-ready" ]; then
    step "starting Wine"
  else
    step "making the Wine prefix (first time: about a minute)"
  fi
  "$root/tools/wine-prefix.sh"
fi
step "making the sample archives (tar, zip, 7z, tar.xz; lzh and rar from libarchive's test data)"

demo=${ZEMU_DEMO_DIR:-$build/demo}
rm -rf "$demo"
mkdir -p "$demo/viewer/plugins" "$demo/members" "$demo/samples/photos/2026" "$demo/samples/notes" \
  "$demo/viewer64/plugins" "$demo/members64"

# The sample files, then the archives, made by tar and by Python's zipfile.
printf 'Holiday pictures, December 2026.\n' > "$demo/samples/photos/README.txt"
python3 - "$demo/samples" <<'PY'
import os, random, sys
base = sys.argv[1]
rng = random.Random(2026)
for i in range(1, 4):
    with open(os.path.join(base, "photos", "2026", "img%02d.bmp" % i), "wb") as f:
        f.write(b"BM" + bytes(rng.getrandbits(8) for _ in range(40000 * i)))
with open(os.path.join(base, "notes", "todo.txt"), "w") as f:
    f.write("buy milk\nwrite the plug-in guide\n")
open(os.path.join(base, "notes", "empty.txt"), "w").close()
PY
(cd "$demo/samples" && tar -cf "$demo/photos.tar" photos)
python3 - "$demo/samples" "$demo/notes.zip" <<'PY'
import os, sys, zipfile
base, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for folder, _, files in os.walk(os.path.join(base, "notes")):
        for name in sorted(files):
            full = os.path.join(folder, name)
            z.write(full, os.path.relpath(full, base))
PY

# A solid 7z and a tar.xz, by 7z and bsdtar; an lzh and a rar that libarchive's source package
# carries as test data (no tool here writes either), whose originals are what bsdtar extracts.
(cd "$demo/samples" && 7z a -bd -t7z -ms=on "$demo/photos.7z" photos >/dev/null)
(cd "$demo/samples" && bsdtar -cJf "$demo/notes.tar.xz" notes)
tests=$build/third_party/sources/libarchive/libarchive/test
python3 - "$tests" "$demo" <<'PY'
import binascii, sys
tests, demo = sys.argv[1], sys.argv[2]
for name, out in (("test_read_format_lha_header3.lzh", "sample.lzh"),
                  ("test_read_format_rar5_multiple_files_solid.rar", "sample.rar")):
    data = bytearray()
    for line in open("%s/%s.uu" % (tests, name), "rb").read().split(b"\n")[1:]:
        if line.startswith(b"end"):
            break
        if line.strip():
            data += binascii.a2b_uu(line)
    open("%s/%s" % (demo, out), "wb").write(data)
PY
for a in sample.lzh sample.rar; do
  mkdir -p "$demo/originals/$a"
  bsdtar -xf "$demo/$a" -C "$demo/originals/$a"
  # bsdtar also makes the archive's folder entries; the plug-ins list files, and a folder shows
  # only in the paths of the files in it, so an empty folder is not extracted by them.
  find "$demo/originals/$a" -mindepth 1 -depth -type d -empty -delete
done

# A viewer's plug-in folder holds the proxy; the member lies in a folder of its own.
cp "$build/ZEMU00AM.SPI" "$build/zemuhost.exe" "$demo/viewer/plugins/"
cp "$build/ARC00AM.SPI" "$demo/members/"
# A 64-bit viewer's plug-in folder holds the 64-bit proxy, its member folder the 64-bit member.
cp "$build/x64/ZEMU00AM.SPH" "$demo/viewer64/plugins/"
cp "$build/x64/zemuhost.exe" "$demo/viewer64/plugins/zemuhost64.exe"
cp "$build/x64/ARC00AM.SPH" "$demo/members64/"
# The proxies' settings files lie beside them: no registry value may point elsewhere.
wine reg delete 'HKCU\Software\Vo.\ZEMU' /v IniFile /f >/dev/null 2>&1 || true
wine reg delete 'HKCU\Software\Vo.\ZEMU' /v IniFile64 /f >/dev/null 2>&1 || true

cd "$demo"
host=viewer/plugins/zemuhost.exe
show() {
  echo "\$ zemuhost $*"
  wine "$host" "$@" 2>&1 | tr -d '\r'
  echo
}
show setup members
show which photos.tar notes.zip photos.7z notes.tar.xz sample.lzh sample.rar
show list photos.tar
show list notes.zip
show list photos.7z
show list notes.tar.xz
show list sample.lzh
show list sample.rar
show extract photos.tar out
show extract notes.zip out
show extract photos.7z out-7z
show extract notes.tar.xz out-xz
show extract sample.lzh out-lzh
show extract sample.rar out-rar
compare() {
  echo "\$ diff -r $1 $2"
  if diff -r "$1" "$2"; then
    echo "identical: every extracted byte equals the original"
  else
    echo "demo: the files in $2 differ from the originals" >&2
    exit 1
  fi
  echo
}
compare samples out
compare samples/photos out-7z/photos
compare samples/notes out-xz/notes
compare originals/sample.lzh out-lzh
compare originals/sample.rar out-rar

# The 64-bit host: the same archives through ZEMU00AM.SPH and ARC00AM.SPH.
host64=viewer64/plugins/zemuhost64.exe
show64() {
  echo "\$ zemuhost64 $*"
  wine "$host64" "$@" 2>&1 | tr -d '\r'
  echo
}
show64 setup members64
show64 list photos.7z
show64 extract photos.tar out64
show64 extract notes.zip out64
show64 extract sample.rar out64-rar
compare samples out64
compare originals/sample.rar out64-rar

# A damaged archive: one line says why, and nothing is left behind.
head -c $(($(stat -c %s photos.7z) - 300)) photos.7z > damaged.7z
echo "\$ zemuhost extract damaged.7z out-bad"
wine "$host" extract damaged.7z out-bad 2>&1 | tr -d '\r' || true
if [ -n "$(ls -A out-bad 2>/dev/null)" ]; then
  echo "demo: the damaged archive left files in out-bad" >&2
  exit 1
fi
echo "out-bad holds nothing"
echo

# What a user takes away: the modules, the host and the guide, ready for a Windows machine. A
# 32-bit viewer takes the .SPI files, a 64-bit one the .SPH files; both can share one folder.
step "making the release folder and its zip (the user guides in English and Japanese, by pandoc)"
releases=${ZEMU_DEMO_DIR:+$demo/release}
releases=${releases:-$build/release}
release=$releases/ZEMU00AM
rm -rf "$releases"
mkdir -p "$release"
# ARC00AM.SPI reads tar and zip too; TAR00AM and ZIP00AM stay in the sources as small examples.
cp "$build/ZEMU00AM.SPI" "$build/ARC00AM.SPI" "$build/zemuhost.exe" "$release/"
cp "$build/x64/ZEMU00AM.SPH" "$build/x64/ARC00AM.SPH" "$release/"
cp "$build/x64/zemuhost.exe" "$release/zemuhost64.exe"
# The helper that runs members in a process of their own (Isolate=1), beside the modules.
cp "$build/zemuhelper32.exe" "$release/"
# The guide as a web page and as plain text (CR LF, ASCII quotes), both made by pandoc.
pandoc -f markdown-smart -s --toc -o "$release/USERGUIDE.html" "$root/docs/userguide.md"
pandoc -f markdown-smart -s -t plain --columns=76 --lua-filter "$root/tools/guide-plain.lua" \
  "$root/docs/userguide.md" | sed 's/$/\r/' > "$release/USERGUIDE.txt"
# The Japanese guide the same way. Its plain text is UTF-8 with a byte-order mark, which Notepad
# opens as UTF-8 on every Windows whatever the system's code page (CP932 would show as noise on a
# Windows of another language). pandoc breaks lines only at spaces, which Japanese has few of:
# its tables become lists and guide-wrap.py breaks the lines, in display columns.
pandoc -f markdown-smart -s --toc -o "$release/USERGUIDE-ja.html" "$root/docs/userguide.ja.md"
{
  printf '\xef\xbb\xbf'
  pandoc -f markdown-smart -s -t plain --wrap=none --lua-filter "$root/tools/guide-plain.lua" \
    --lua-filter "$root/tools/guide-plain-ja.lua" "$root/docs/userguide.ja.md" |
    python3 "$root/tools/guide-wrap.py" 76 | sed 's/$/\r/'
} > "$release/USERGUIDE-ja.txt"
(cd "$releases" && python3 -m zipfile -c ZEMU00AM.zip ZEMU00AM)
echo "release: $releases/ZEMU00AM.zip"
(cd "$releases" && python3 -m zipfile -l ZEMU00AM.zip)
