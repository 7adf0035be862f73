#!/usr/bin/env bash
# zemuhost at the console, side by side in one run: listing an archive of N small entries
# (default 20,000) to a file and to a console, and extracting them to a file and at a console,
# beside Wine's own floor for creating the same files (console_floor: each written under a
# temporary name beside it and renamed, as zemuhost writes an entry). Goals: the console listing
# within 2 of the listing to a file; the extraction within 1.5 of the floor.
#
# A console without a display: Wine gives a console program a console of its own when its
# standard handles are a terminal, so each console row runs under script(1), whose pseudo-terminal
# Wine takes for one; GetConsoleMode then succeeds on zemuhost's standard output, as in a Windows
# console window. Each row is timed from the shell, Wine's start of the process included; the
# start-up of zemuhost alone (--help) is shown so that it can be taken off. Each row runs once a
# round; the figures are medians over the rounds.
#
# usage: bench/console.sh [ENTRIES [ROUNDS]]    (20000 entries, 3 rounds: about three minutes)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZEMU_BUILD_DIR=${ZEMU_BUILD_DIR:-$root/build}
export ZEMU_WINEPREFIX=${ZEMU_WINEPREFIX:-$ZEMU_BUILD_DIR/wineprefix}
entries=${1:-20000}
rounds=${2:-3}
if [ ! -f "$ZEMU_BUILD_DIR/CMakeCache.txt" ]; then
  "$root/tools/build.sh"
fi
cmake "$ZEMU_BUILD_DIR" >/dev/null
cmake --build "$ZEMU_BUILD_DIR" --target zemuhost zemu00am zip00am console_floor -j "$(nproc)" >/dev/null
"$root/tools/wine-prefix.sh"
wine=("$root/tools/wine-run.sh")
build=$ZEMU_BUILD_DIR

work=$build/bench/console
rm -rf "$work"
mkdir -p "$work/viewer" "$work/members"
cp "$build/ZEMU00AM.SPI" "$build/zemuhost.exe" "$work/viewer/"
cp "$build/ZIP00AM.SPI" "$work/members/"
# Entries as the floor names them, spread over 50 folders, a few dozen bytes each, deflated.
python3 - "$work/many.zip" "$entries" <<'PY'
import sys, zipfile
out, count = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for k in range(count):
        z.writestr("dir%02d/file%06d.txt" % (k % 50, k), b"small entry %d of the console benchmark\n" % k)
PY
cd "$work"
host=viewer/zemuhost.exe
"${wine[@]}" "$host" setup members >/dev/null

# Seconds the command took, wall clock; its output goes to the file named first.
timed() {
  local out=$1 start end
  shift
  start=$(date +%s.%N)
  "$@" >"$out"
  end=$(date +%s.%N)
  python3 -c "print('%.3f' % ($end - $start))"
}
# A command at a console: under script(1), its terminal output thrown away.
at_console() {
  local line
  printf -v line '%q ' "$@"
  script -qfec "$line" /dev/null >/dev/null
}

timed /dev/null "${wine[@]}" "$host" --help >/dev/null  # starts the Wine server; not counted
# Rounds of every row, the order turned round every other round, so that a machine busy with
# other work weighs on both sides of each ratio alike; each ratio is the median of its rounds.
results=()
for round in $(seq 1 "$rounds"); do
  rows=(startup list_file list_console floor extract_file extract_console)
  if [ $((round % 2)) -eq 0 ]; then rows=(extract_console extract_file floor list_console list_file startup); fi
  for row in "${rows[@]}"; do
    rm -rf floor out-file out-console
    case $row in
      startup) t=$(timed /dev/null "${wine[@]}" "$host" --help) ;;
      list_file) t=$(timed list.txt "${wine[@]}" "$host" list many.zip) ;;
      list_console) t=$(timed /dev/null at_console "${wine[@]}" "$host" list many.zip) ;;
      floor) t=$(timed floor.txt "${wine[@]}" "$build/bench/console_floor.exe" floor "$entries" 40) ;;
      extract_file)
        t=$(timed extract.txt "${wine[@]}" "$host" extract many.zip out-file)
        t="$t:$(find out-file -type f | wc -l)" ;;
      extract_console)
        t=$(timed /dev/null at_console "${wine[@]}" "$host" extract many.zip out-console)
        t="$t:$(find out-console -type f | wc -l)" ;;
    esac
    results+=("$round:$row:$t")
  done
done
lines=$(wc -l <list.txt)

python3 - "$entries" "$lines" "${results[@]}" <<'PY'
import statistics, sys
entries, lines = sys.argv[1], sys.argv[2]
times, counts = {}, {}
for item in sys.argv[3:]:
    parts = item.split(":")
    rnd, row, t = int(parts[0]), parts[1], float(parts[2])
    times.setdefault(row, {})[rnd] = t
    if len(parts) > 3:
        counts.setdefault(row, []).append(int(parts[3]))
rounds = sorted(times["startup"])
med = {row: statistics.median(v.values()) for row, v in times.items()}
startup = med["startup"]
net = lambda t: max(t - startup, 0.001)
def row(name, key, note=""):
    print("%-46s %9.3f %9.3f   %s" % (name, med[key], net(med[key]), note))
print("%-46s %9s %9s   (median of %d rounds)" % ("zemuhost, %s entries (ZIP00AM.SPI)" % entries,
                                                 "seconds", "net", len(rounds)))
print("%-46s %9.3f" % ("start-up alone (--help)", startup))
row("list to a file (%s lines)" % lines, "list_file")
row("list to a console", "list_console")
row("floor: create files, temporary name + rename", "floor")
for key, name in (("extract_file", "extract to a file"), ("extract_console", "extract at a console")):
    files = counts[key]
    row(name, key, "(%s files)" % (min(files) if min(files) == max(files) else files))
print()
for name, a, b, goal in (("list: console / file", "list_console", "list_file", 2.0),
                         ("extract to a file / floor", "extract_file", "floor", 1.5),
                         ("extract at a console / floor", "extract_console", "floor", 1.5)):
    per = [times[a][r] / times[b][r] for r in rounds]
    r = statistics.median(per)
    print("%-46s %9.2f   goal <= %-4s %-7s rounds: %s" % (name, r, goal, "met" if r <= goal else "MISSED",
                                                        " ".join("%.2f" % x for x in per)))
PY
WINEPREFIX="$ZEMU_WINEPREFIX" wineserver -k 2>/dev/null || true
