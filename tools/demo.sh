#!/usr/bin/env bash
# The main job: builds everything, then shows the proxy routing real archives. It makes a tar and
# a zip with the standard tools, puts both companion members in a plug-in folder, points the proxy
# at it with zemuhost's setup, and lists and extracts both archives through the proxy. It leaves a
# release folder and its zip in build/release for a Windows machine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZEMU_BUILD_DIR=${ZEMU_BUILD_DIR:-$root/build}
export ZEMU_WINEPREFIX=${ZEMU_WINEPREFIX:-$ZEMU_BUILD_DIR/wineprefix}
"$root/tools/build.sh" >/dev/null
"$root/tools/wine-prefix.sh"
build=$ZEMU_BUILD_DIR
wine() { "$root/tools/wine-run.sh" "$@"; }

demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/viewer/plugins" "$demo/members" "$demo/samples/photos/2026" "$demo/samples/notes"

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

# A viewer's plug-in folder holds the proxy; the members lie in a folder of their own.
cp "$build/ZEMU00AM.SPI" "$build/zemuhost.exe" "$demo/viewer/plugins/"
cp "$build/TAR00AM.SPI" "$build/ZIP00AM.SPI" "$demo/members/"
# The proxy's settings file lies beside it: no registry value may point elsewhere.
wine reg delete 'HKCU\Software\Vo.\ZEMU' /v IniFile /f >/dev/null 2>&1 || true

cd "$demo"
host=viewer/plugins/zemuhost.exe
show() {
  echo "\$ zemuhost $*"
  wine "$host" "$@" 2>&1 | tr -d '\r'
  echo
}
show setup members
show which photos.tar notes.zip
show list photos.tar
show list notes.zip
show extract photos.tar out
show extract notes.zip out
echo "\$ diff -r samples out"
if diff -r samples out; then
  echo "identical: every extracted byte equals the original"
else
  echo "demo: the extracted files differ from the originals" >&2
  exit 1
fi
echo

# What a user takes away: the modules, the host and the guide, ready for a Windows machine.
release=$build/release/ZEMU00AM
rm -rf "$build/release"
mkdir -p "$release"
cp "$build/ZEMU00AM.SPI" "$build/TAR00AM.SPI" "$build/ZIP00AM.SPI" "$build/zemuhost.exe" "$release/"
sed 's/$/\r/' "$root/docs/userguide.md" > "$release/USERGUIDE.txt"
(cd "$build/release" && python3 -m zipfile -c ZEMU00AM.zip ZEMU00AM)
echo "release: $build/release/ZEMU00AM.zip"
(cd "$build/release" && python3 -m zipfile -l ZEMU00AM.zip)
