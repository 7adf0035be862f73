#!/usr/bin/env bash
# Builds the libFuzzer targets for this Linux machine with clang (from the platform-free sources:
# masks, the listing walker and index, the tar and zip header parsers, over the Windows shim in
# shim/) and runs each for a bounded time. Prints the executions of each target and the crashes
# found; a crash's input is kept in the build folder's crashes/ to become a regression case.
# Usage: fuzz/run.sh [seconds per target, default 60] [target ...]
# Targets: masks (code page 1252), masks932, listing, tar, zip. The build folder is
# $ZEMU_FUZZ_DIR, default build-fuzz/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${ZEMU_FUZZ_DIR:-$root/build-fuzz}
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(masks masks932 listing tar zip)

command -v clang++ >/dev/null || { echo "clang++ is missing: run tools/setup.sh"; exit 2; }
mkdir -p "$out/obj" "$out/crashes"

flags=(-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fshort-wchar -Wall -Wextra -I"$root/fuzz/shim" -I"$root/fuzz" -I"$root"
       -I"$root/tools/members")
declare -A sources=(
  [masks]="base/masks.cpp"
  [listing]="cache/listing_index.cpp base/names.cpp base/paths.cpp base/memory.cpp"
  [tar]="tools/members/tar/tar_header.cpp tools/members/common/source.cpp"
  [zip]="tools/members/zip/zip_directory.cpp tools/members/common/source.cpp"
)

# The program each target runs and the code page it runs under.
program() { [ "$1" = masks932 ] && echo masks || echo "$1"; }
codePage() { [ "$1" = masks932 ] && echo 932 || echo 1252; }

python3 "$root/fuzz/make_seeds.py" "$out/seeds"
built=" "
for target in "${targets[@]}"; do
  t=$(program "$target")
  [ -n "${sources[$t]:-}" ] || { echo "unknown target $target"; exit 2; }
  [[ $built == *" $t "* ]] && continue
  built+="$t "
  files=("$root/fuzz/${t}_fuzz.cpp" "$root/fuzz/shim/shim.cpp")
  for s in ${sources[$t]}; do files+=("$root/$s"); done
  clang++ "${flags[@]}" "${files[@]}" -o "$out/${t}_fuzz"
done

printf '%-8s %14s %8s  %s\n' target executions crashes "inputs in corpus"
status=0
for t in "${targets[@]}"; do
  corpus="$out/corpus/$t"
  mkdir -p "$corpus"
  log="$out/$t.log"
  before=$(ls "$out/crashes" | grep -c "^$t-" || true)
  ZEMU_FUZZ_CODE_PAGE=$(codePage "$t") "$out/$(program "$t")_fuzz" -max_total_time="$seconds" \
    -print_final_stats=1 -max_len=4096 -artifact_prefix="$out/crashes/$t-" \
    "$corpus" "$out/seeds/$(program "$t")" >"$log" 2>&1 || status=1
  after=$(ls "$out/crashes" | grep -c "^$t-" || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  printf '%-8s %14s %8s  %s\n' "$t" "${execs:-?}" $((after - before)) "$(ls "$corpus" | wc -l)"
done
[ $status -eq 0 ] || echo "a target stopped on a crash: see $out/<target>.log and $out/crashes/"
exit $status
