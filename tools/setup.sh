#!/usr/bin/env bash
# Prepares a Debian 12 machine for building and testing: the i386 architecture for Wine, the
# mingw-w64 cross compilers for 32-bit and 64-bit Windows, Wine for both (wine32 and wine64), Xvfb,
# GoogleTest sources and the ja_JP.UTF-8 locale.
# Idempotent: when everything is present it only checks and returns within a second.
set -euo pipefail

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Package, then the file that shows it is installed.
need=(
  "g++-mingw-w64-i686:/usr/bin/i686-w64-mingw32-g++-posix"
  "gcc-mingw-w64-i686:/usr/bin/i686-w64-mingw32-gcc-posix"
  "binutils-mingw-w64-i686:/usr/bin/i686-w64-mingw32-windres"
  "g++-mingw-w64-x86-64:/usr/bin/x86_64-w64-mingw32-g++-posix"
  "gcc-mingw-w64-x86-64:/usr/bin/x86_64-w64-mingw32-gcc-posix"
  "binutils-mingw-w64-x86-64:/usr/bin/x86_64-w64-mingw32-windres"
  "wine:/usr/bin/wine"
  "wine32:i386:/usr/lib/wine/wine"
  "wine64:/usr/lib/wine/wine64"
  "xvfb:/usr/bin/Xvfb"
  "xauth:/usr/bin/xauth"
  "cmake:/usr/bin/cmake"
  "make:/usr/bin/make"
  "googletest:/usr/src/googletest/CMakeLists.txt"
  "locales:/usr/sbin/locale-gen"
  "libz-mingw-w64-dev:/usr/i686-w64-mingw32/lib/libz.a"
  "libz-mingw-w64-dev:/usr/x86_64-w64-mingw32/lib/libz.a"
  "zip:/usr/bin/zip"
  "tar:/bin/tar"
  "python3:/usr/bin/python3"
  # pandoc makes the user guide's web page and plain text for the release (tools/demo.sh).
  "pandoc:/usr/bin/pandoc"
  # clang and libFuzzer build the fuzz targets of fuzz/run.sh for this machine.
  "clang:/usr/bin/clang++"
  "libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a"
  "libfuzzer-14-dev:/usr/lib/llvm-14/lib/libFuzzer.a"
  "imagemagick:/usr/bin/convert"
  "x11-apps:/usr/bin/xwd"
  "fonts-ipafont-mincho:/usr/share/fonts/opentype/ipafont-mincho/ipam.ttf"
  "fonts-wine:/usr/share/wine/fonts/marlett.ttf"
  "dpkg-dev:/usr/bin/dpkg-source"
  # patch applies the project's patches to the Debian libarchive source (cmake/third_party).
  "patch:/usr/bin/patch"
  # ar reads back the ar test archives.
  "binutils:/usr/bin/ar"
  "xz-utils:/usr/bin/xz"
  "zstd:/usr/bin/zstd"
  "libarchive-tools:/usr/bin/bsdtar"
  "p7zip-full:/usr/bin/7z"
  "lhasa:/usr/bin/lhasa"
)

missing=()
for item in "${need[@]}"; do
  pkg=${item%:*}
  file=${item##*:}
  [ -e "$file" ] || missing+=("$pkg")
done

if [ ${#missing[@]} -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Wine converts file names through the Unix locale: without ja_JP.UTF-8 names with Japanese
# characters never reach the disk under code page 932.
if ! locale -a 2>/dev/null | grep -qix 'ja_JP.utf8'; then
  as_root localedef -i ja_JP -c -f UTF-8 ja_JP.UTF-8 || true
fi

# libarchive and its compressors for ARC00AM.SPI, as Debian source packages in the build folder.
"$(dirname "${BASH_SOURCE[0]}")/debian-sources.sh"
