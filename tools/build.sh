#!/usr/bin/env bash
# Prepares the machine if needed and builds the module, its test members and tools for both widths:
# the 32-bit tree (ZEMU00AM.SPI) in build/, or the folder ZEMU_BUILD_DIR names, and the 64-bit tree
# (ZEMU00AM.SPH) in its x64/ subfolder. ZEMU_ARCHES="i686" or "x86_64" builds only that one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZEMU_BUILD_DIR:-$root/build}
"$root/tools/setup.sh"
for arch in ${ZEMU_ARCHES:-i686 x86_64}; do
  case $arch in
    i686) tree=$build ;;
    x86_64) tree=$build/x64 ;;
    *) echo "build.sh: no such architecture: $arch (i686 or x86_64)" >&2; exit 2 ;;
  esac
  cmake -S "$root" -B "$tree" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$tree" -j "$(nproc)"
done
