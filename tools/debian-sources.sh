#!/usr/bin/env bash
# Fetches the pinned Debian source packages of tools/debian-sources.txt with apt and unpacks them
# (Debian's patches applied) into THIRD_PARTY/sources/<package>, where the build compiles them.
# The machine's apt configuration is left alone: a deb-src twin of each of its binary entries is
# written into a private apt state folder. Idempotent: unpacked packages of the pinned version are
# kept, so a second run only checks and returns.
# Usage: tools/debian-sources.sh [THIRD_PARTY]   (default: $ZEMU_BUILD_DIR/third_party)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
third=${1:-${ZEMU_BUILD_DIR:-$root/build}/third_party}
pins=$root/tools/debian-sources.txt

wanted=()
while read -r package version; do
  [ -z "$package" ] || [[ $package == \#* ]] && continue
  stamp=$third/sources/$package/.debian-version
  if [ "$(cat "$stamp" 2>/dev/null)" != "$version" ]; then wanted+=("$package=$version"); fi
done <"$pins"
[ ${#wanted[@]} -eq 0 ] && exit 0

apt_dir=$third/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
  "$third/sources" "$third/downloads"

# deb-src entries for the URIs, suites and components of the machine's "deb" entries, in both of
# apt's formats: deb822 .sources stanzas and one-line .list entries.
{
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; keep = ""
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          if (line ~ /^Types:/) { types = line; continue }
          if (line ~ /^(URIs|Suites|Components|Signed-By|Enabled):/) keep = keep line "\n"
        }
        if (types ~ /[ \t]deb([ \t]|$)/) printf "Types: deb-src\n%s\n", keep
      }' "$f"
  done
} >"$apt_dir/sources.list.d/debian-src.sources"
{
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f"
  done
} >"$apt_dir/sources.list.d/debian-src.list"

apt_options=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root"
)
apt-get "${apt_options[@]}" -qq update
(cd "$third/downloads" && apt-get "${apt_options[@]}" -qq source --download-only "${wanted[@]}")

for item in "${wanted[@]}"; do
  package=${item%%=*}
  version=${item#*=}
  dsc=$third/downloads/${package}_${version#*:}.dsc
  rm -rf "$third/sources/$package"
  # apt has checked every file against the signed index; dpkg-source applies Debian's patches.
  dpkg-source --no-check -x "$dsc" "$third/sources/$package" >/dev/null
  echo "$version" >"$third/sources/$package/.debian-version"
  echo "debian-sources: $package $version"
done
rm -f "$third/sources/"*.orig.tar.*  # dpkg-source's links to the tarballs beside the trees
