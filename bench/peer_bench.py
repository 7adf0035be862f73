#!/usr/bin/env python3
# The fair peer: ARC00AM.SPI through the proxy, ARC00AM.SPI alone and bsdtar.exe, all three built
# here from the same libarchive and run as whole processes under the same Wine, on the same
# archives. Rounds alternate which side goes first; a time is the median of its rounds, a ratio the
# median of the rounds' ratios.
#   bench/peer_bench.py BUILD_TREE [--quick] [--rounds N] [--sets photos,small]
#                       [--formats 7z,zip,tar.gz,tar.xz,lzh] [--samples FOLDER]
#                       [--compare ARC00AM.SPI]
# (bench/run.sh peer_bench runs it for each tree). The samples are written once into FOLDER (by
# default bench/peer_samples of the tree) and kept: "photos", 1,000 files of 50-500 KB of random
# bytes (as incompressible as JPEG pictures), and "small", 20,000 text files of 0.1-4 KB, each as
# a solid .7z (7z), .zip (zipfile), .tar.gz and .tar.xz (tarfile, gzip, xz) and a stored .lzh
# (make_arc_samples.py: no Debian tool writes lzh). --quick makes them 100 and 2,000 files.
# --compare names another build of the member (the one of main, say): the proxy then runs with it
# too, as a fourth side of the same rounds, and the table shows its times beside the others.
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tarfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_arc_samples  # noqa: E402  (its lzh writer)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE_RUN = os.path.join(ROOT, "tools", "wine-run.sh")
ENV = dict(os.environ, LC_ALL="C.UTF-8")
FORMATS = ("7z", "zip", "tar.gz", "tar.xz", "lzh")
RANDOM_PICKS = 100
# Goals: the proxy against bsdtar.exe for each kind of work; the random picks against the same
# picks in archive order, both through the proxy.
GOALS = {"list": 1.2, "memory": 1.3, "extract": 1.1}
RANDOM_GOAL = 2.0
SIDES = ("proxy", "member", "bsdtar")
ALL_SIDES = SIDES + ("proxy@compare",)


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("tree")
    p.add_argument("--quick", action="store_true", help="100 photos and 2,000 small files")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--sets", default="photos,small")
    p.add_argument("--formats", default=",".join(FORMATS))
    p.add_argument("--samples")
    p.add_argument("--compare", help="another ARC00AM build to run beside this tree's")
    return p.parse_args()


def windows(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# --- samples ---

def set_sizes(quick):
    # name: (files, smallest, largest bytes, folders)
    if quick:
        return {"photos": (100, 50_000, 500_000, 2), "small": (2_000, 100, 4_000, 4)}
    return {"photos": (1_000, 50_000, 500_000, 10), "small": (20_000, 100, 4_000, 40)}


def write_files(folder, kind, count, smallest, largest, folders):
    rng = random.Random(count * 7 + len(kind))
    words = ("alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "kappa", "lambda")
    names = []
    total = 0
    for i in range(count):
        if kind == "photos":
            name = "album%02d/IMG_%05d.jpg" % (i * folders // count, i)
            size = rng.randint(smallest, largest)
            data = b"\xff\xd8\xff\xe0\0\x10JFIF\0" + rng.randbytes(size - 11)
        else:
            name = "notes%02d/note%05d.txt" % (i * folders // count, i)
            size = rng.randint(smallest, largest)
            text = []
            length = 0
            while length < size:
                w = rng.choice(words) + (" " if rng.random() < 0.9 else "\n")
                text.append(w)
                length += len(w)
            data = "".join(text).encode()[:size]
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        names.append(name)
        total += len(data)
    return names, total


def run(*args, cwd=None, stdout=subprocess.DEVNULL):
    p = subprocess.run(args, cwd=cwd, env=ENV, stdout=stdout, stderr=subprocess.PIPE)
    if p.returncode:
        sys.exit("%s failed: %s" % (" ".join(args), p.stderr.decode(errors="replace")))


def make_set(samples, kind, sizes, formats):
    """Writes the set's archives unless the stamp says they are there; returns its manifest."""
    count, smallest, largest, folders = sizes
    base = os.path.join(samples, "%s-%d" % (kind, count))
    stamp = os.path.join(base, "manifest.txt")
    wanted = [f for f in formats]
    if os.path.exists(stamp):
        lines = open(stamp).read().split("\n")
        total = int(lines[0])
        names = [n for n in lines[1:] if n]
        if all(os.path.exists(os.path.join(base, kind + "." + f)) for f in wanted):
            return base, names, total
    print("writing the %s samples (%d files) into %s ..." % (kind, count, base), flush=True)
    shutil.rmtree(base, ignore_errors=True)
    source = os.path.join(base, "files")
    os.makedirs(source)
    names, total = write_files(source, kind, count, smallest, largest, folders)
    for f in wanted:
        out = os.path.join(base, kind + "." + f)
        if f == "7z":
            run("7z", "a", "-bd", "-t7z", "-ms=on", out, *sorted({n.split("/")[0] for n in names}), cwd=source)
        elif f == "zip":
            with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
                for n in names:
                    z.write(os.path.join(source, n), n)
        elif f in ("tar.gz", "tar.xz"):
            tar = os.path.join(base, kind + ".tar")
            if not os.path.exists(tar):
                with tarfile.open(tar, "w", format=tarfile.USTAR_FORMAT) as t:
                    for n in names:
                        t.add(os.path.join(source, n), n)
            with open(out, "wb") as o:
                if f == "tar.gz":
                    run("gzip", "-6", "-c", tar, stdout=o)
                else:
                    run("xz", "-6", "-T0", "-c", tar, stdout=o)
        elif f == "lzh":
            make_arc_samples.lzh(out, source, names)
    if os.path.exists(os.path.join(base, kind + ".tar")):
        os.remove(os.path.join(base, kind + ".tar"))
    shutil.rmtree(source)
    with open(stamp, "w") as s:
        s.write("%d\n%s\n" % (total, "\n".join(names)))
    return base, names, total


# --- the three sides ---

class Bench:
    def __init__(self, tree, rounds, member_file=None, work="peer_work"):
        self.tree = os.path.abspath(tree)
        self.member_file = member_file
        self.rounds = rounds
        self.suffix = ".SPH" if os.path.exists(os.path.join(self.tree, "ZEMU00AM.SPH")) else ".SPI"
        self.work = os.path.join(self.tree, "bench", work)
        self.bsdtar = os.path.join(self.tree, "bench", "bsdtar.exe")
        self.host = os.path.join(self.tree, "bench", "peer_host.exe")
        for need in (self.bsdtar, self.host, os.path.join(self.tree, "zemuhost.exe")):
            if not os.path.exists(need):
                sys.exit("peer_bench: %s is missing (bench/run.sh peer_bench builds it)" % need)
        self.env = dict(os.environ, ZEMU_WINEPREFIX=os.environ.get(
            "ZEMU_WINEPREFIX", os.path.join(self.tree, "wineprefix")))
        self.setup()

    def setup(self):
        """The proxy beside a copy of zemuhost.exe with ARC00AM as its only member, set up with
        zemuhost's own setup command, as a user does."""
        shutil.rmtree(self.work, ignore_errors=True)
        proxy_dir = os.path.join(self.work, "proxy")
        members = os.path.join(self.work, "members")
        os.makedirs(proxy_dir)
        os.makedirs(members)
        shutil.copy(os.path.join(self.tree, "zemuhost.exe"), proxy_dir)
        shutil.copy(os.path.join(self.tree, "ZEMU00AM" + self.suffix), proxy_dir)
        shutil.copy(self.member_file or os.path.join(self.tree, "ARC00AM" + self.suffix),
                    os.path.join(members, "ARC00AM" + self.suffix))
        self.zemuhost = os.path.join(proxy_dir, "zemuhost.exe")
        self.proxy = windows(os.path.join(proxy_dir, "ZEMU00AM" + self.suffix))
        self.member = windows(os.path.join(members, "ARC00AM" + self.suffix))
        self.wine(self.zemuhost, "setup", windows(members), check=True)

    def wine(self, *args, check=False, capture=False):
        p = subprocess.run((WINE_RUN,) + args, env=self.env, stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        if check and p.returncode:
            sys.exit("peer_bench: %s failed (%d): %s" % (" ".join(args), p.returncode, p.stderr.strip()))
        return p

    def commands(self, work, archive, out=None, names=None, order=None):
        """The three sides' commands for one kind of work."""
        a = windows(archive)
        if work == "list":
            return {"proxy": (self.zemuhost, "list", a),
                    "member": (self.zemuhost, "--plugin", self.member, "list", a),
                    "bsdtar": (self.bsdtar, "-tf", a)}
        if work == "memory":
            return {"proxy": (self.host, self.proxy, a, "all"),
                    "member": (self.host, self.member, a, "all"),
                    "bsdtar": (self.bsdtar, "-xOf", a)}
        if work == "extract":
            return {"proxy": (self.zemuhost, "extract", a, windows(out)),
                    "member": (self.zemuhost, "--plugin", self.member, "extract", a, windows(out)),
                    "bsdtar": (self.bsdtar, "-xf", a, "-C", windows(out))}
        if work == "random":
            return {"proxy": (self.host, self.proxy, a, "names", windows(order)),
                    "member": (self.host, self.member, a, "names", windows(order)),
                    "bsdtar": (self.bsdtar, "-xOf", a) + tuple(names)}
        raise ValueError(work)

    def timed(self, command, out, expect):
        """Seconds of one whole process; checks what it produced."""
        if out:
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
        capture = command[0] == self.host
        start = time.perf_counter()
        p = self.wine(*command, capture=capture)
        seconds = time.perf_counter() - start
        if p.returncode:
            sys.exit("peer_bench: %s failed (%d): %s" % (" ".join(command[:4]), p.returncode, p.stderr.strip()[-500:]))
        if capture and expect and p.stdout.split() != ["entries", str(expect[0]), "bytes", str(expect[1])]:
            sys.exit("peer_bench: %s gave %r, expected %d entries of %d bytes" % (" ".join(command[:4]), p.stdout, *expect))
        if out:
            files = sum(len(f) for _, _, f in os.walk(out))
            if expect and files != expect[0]:
                sys.exit("peer_bench: %s left %d files, expected %d" % (" ".join(command[:4]), files, expect[0]))
            shutil.rmtree(out, ignore_errors=True)
        return seconds

    def measure(self, rows):
        """rows: (label, {side: command}, out, {side: expect}); every round runs every row's
        sides, starting with a different side each round. Returns per row {side: [seconds]}."""
        results = [{s: [] for s in r[1]} for r in rows]
        for rnd in range(self.rounds):
            print("round %d of %d ..." % (rnd + 1, self.rounds), flush=True)
            for i, (label, commands, out, expects) in enumerate(rows):
                sides = list(commands)
                sides = sides[rnd % len(sides):] + sides[:rnd % len(sides)]
                for side in sides:
                    try:
                        seconds = self.timed(commands[side], out, expects.get(side))
                    except SystemExit as failure:
                        # Said, and run once more: a second failure ends the bench.
                        print("peer_bench: %s, %s: %s; running it again" % (label, side, failure), flush=True)
                        seconds = self.timed(commands[side], out, expects.get(side))
                    results[i][side].append(seconds)
        return results


def ratio(a, b):
    return statistics.median(x / y for x, y in zip(a, b))


def main():
    args = parse()
    tree = os.path.abspath(args.tree)
    samples = os.path.abspath(args.samples or os.path.join(tree, "bench", "peer_samples"))
    formats = [f for f in args.formats.split(",") if f]
    for f in formats:
        if f not in FORMATS:
            sys.exit("peer_bench: no writer for %s here (%s)" % (f, ", ".join(FORMATS)))
    sizes = set_sizes(args.quick)
    kinds = [k for k in args.sets.split(",") if k]
    sets = {k: make_set(samples, k, sizes[k], formats) for k in kinds}
    bench = Bench(tree, args.rounds)
    other = Bench(tree, args.rounds, os.path.abspath(args.compare), "peer_work_compare") if args.compare else None

    def sides(commands):
        # The compared build's proxy and member, as further sides of the same row.
        if other:
            theirs = other.commands(*commands[0], **commands[1])
            commands = bench.commands(*commands[0], **commands[1])
            commands["proxy@compare"] = theirs["proxy"]
            return commands
        return bench.commands(*commands[0], **commands[1])
    extract_out = os.path.join(bench.work, "out")
    rows = []
    for kind in kinds:
        base, names, total = sets[kind]
        for f in formats:
            archive = os.path.join(base, kind + "." + f)
            everything = (len(names), total)
            rows.append(("list %s .%s" % (kind, f), sides((("list", archive), {})), None, {}, "list"))
            rows.append(("memory %s .%s" % (kind, f), sides((("memory", archive), {})), None,
                         {s: everything for s in ALL_SIDES if s != "bsdtar"}, "memory"))
            rows.append(("extract %s .%s" % (kind, f), sides((("extract", archive), {"out": extract_out})),
                         extract_out, {s: everything for s in ALL_SIDES}, "extract"))
    # 100 entries of the solid 7z of the small set (of the photos when small is not run), asked
    # in random order, and the same 100 in archive order.
    random_rows = None
    if "7z" in formats:
        kind = "small" if "small" in kinds else kinds[0]
        base, names, total = sets[kind]
        rng = random.Random(100)
        picks = rng.sample(range(len(names)), min(RANDOM_PICKS, len(names)))
        sizes_of = entry_sizes(base, kind, names)
        picked_bytes = sum(sizes_of[i] for i in picks)
        archive = os.path.join(base, kind + ".7z")
        shuffled = os.path.join(bench.work, "random.txt")
        ordered = os.path.join(bench.work, "ordered.txt")
        with open(shuffled, "w") as f:
            f.write("".join(names[i] + "\n" for i in picks))
        with open(ordered, "w") as f:
            f.write("".join(names[i] + "\n" for i in sorted(picks)))
        expect = (len(picks), picked_bytes)
        pick_names = [names[i] for i in picks]
        expects = {s: expect for s in ALL_SIDES if s != "bsdtar"}
        rows.append(("%d random of solid %s .7z" % (len(picks), kind),
                     sides((("random", archive), {"names": pick_names, "order": shuffled})), None,
                     expects, "random"))
        in_order = sides((("random", archive), {"names": sorted(pick_names, key=names.index), "order": ordered}))
        rows.append(("same %d in archive order" % len(picks), in_order, None, expects, "ordered"))
        random_rows = len(rows) - 2
    started = time.perf_counter()
    results = bench.measure([r[:4] for r in rows])
    elapsed = time.perf_counter() - started
    report(rows, results, random_rows, bench, tree, sizes, kinds, elapsed)


def entry_sizes(base, kind, names):
    """Each entry's size, from the 7z's own listing (the files are gone once packed)."""
    p = subprocess.run(("7z", "l", "-slt", os.path.join(base, kind + ".7z")), env=ENV, stdout=subprocess.PIPE,
                       text=True, check=True)
    sizes = {}
    path = None
    for line in p.stdout.splitlines():
        if line.startswith("Path = "):
            path = line[7:]
        elif line.startswith("Size = ") and path:
            sizes[path] = int(line[7:])
    return [sizes[n] for n in names]


def ms(seconds):
    return "%.0f ms" % (seconds * 1000) if seconds >= 0.1 else "%.1f ms" % (seconds * 1000)


def report(rows, results, random_rows, bench, tree, sizes, kinds, elapsed):
    width = "64-bit, ZEMU00AM.SPH" if bench.suffix == ".SPH" else "32-bit, ZEMU00AM.SPI"
    print()
    print("%s and ARC00AM%s against bsdtar.exe (libarchive 3.6.2, same static libraries), Wine, "
          "whole processes; %d rounds, medians" % (width, bench.suffix, bench.rounds))
    compared = "proxy@compare" in results[0]
    head = "| %-34s | %10s | %13s | %10s | %13s | %12s | %-26s |"
    titles = ("work", "proxy", "member alone", "bsdtar.exe", "proxy/bsdtar", "proxy/member", "goal")
    widths = (34, 10, 13, 10, 13, 12, 26)
    if compared:
        head += " %13s | %14s | %-26s |"
        titles += ("compared proxy", "compared/bsdtar", "compared: goal")
        widths += (13, 14, 26)
    print(head % titles)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")

    def goal_of(i, work, proxy):
        r = results[i]
        pb = ratio(r[proxy], r["bsdtar"])
        if work in GOALS:
            return "proxy/bsdtar <= %.1f %s" % (GOALS[work], "met" if pb <= GOALS[work] else "MISSED")
        if work == "random":
            rv = ratio(r[proxy], results[i + 1][proxy])
            return "%.2f x in order, <= %.0f %s" % (rv, RANDOM_GOAL, "met" if rv <= RANDOM_GOAL else "MISSED")
        return ""

    for i, (label, _, _, _, work) in enumerate(rows):
        r = results[i]
        p, m, b = (statistics.median(r[s]) for s in SIDES)
        pb, pm = ratio(r["proxy"], r["bsdtar"]), ratio(r["proxy"], r["member"])
        cells = (label, ms(p), ms(m), ms(b), "%.2f" % pb, "%.2f" % pm, goal_of(i, work, "proxy"))
        if compared:
            c = r["proxy@compare"]
            cells += (ms(statistics.median(c)), "%.2f" % ratio(c, r["bsdtar"]), goal_of(i, work, "proxy@compare"))
        print(head % cells)
    for side in ("proxy",) + (("proxy@compare",) if compared else ()):
        spans = ["%s %s-%s" % (rows[i][0], ms(min(results[i][side])), ms(max(results[i][side])))
                 for i in range(len(rows))]
        print("%s ranges: %s" % (side, "; ".join(spans)))
    load = os.getloadavg()
    print()
    print("sets: " + "; ".join("%s %d files of %d-%d bytes" % (k, sizes[k][0], sizes[k][1], sizes[k][2]) for k in kinds))
    print("%d cores, load %.1f %.1f %.1f at the end; measuring took %.0f s" % (os.cpu_count(), *load, elapsed))


main()
