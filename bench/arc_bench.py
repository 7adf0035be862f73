#!/usr/bin/env python3
# The archive benchmark: ARC00AM.SPI behind the proxy under Wine (arc_bench.exe) against bsdtar,
# Debian's program on the same libarchive, natively on the same archives, side by side in one
# run. Usage: bench/arc_bench.py BUILD_FOLDER (bench/run.sh arc_bench runs it).
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1])
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLES = os.path.join(BUILD, "bench", "arc_samples")
ROUNDS = 5
LIST_GOAL = EXTRACT_GOAL = 1.3  # member within 1.3 of bsdtar
PAGING_GOAL = 2.0               # paging a solid archive within 2 of one full extraction


def bsdtar(*args):
    subprocess.run(("bsdtar",) + args, check=True, stdout=subprocess.DEVNULL)


def timed(fn, rounds=ROUNDS):
    values = []
    for i in range(rounds):
        start = time.perf_counter()
        fn(i)
        values.append(time.perf_counter() - start)
    return statistics.median(values)


def twin(i, name):
    return os.path.join(SAMPLES, ("b-" if i % 2 else "a-") + name)


def native():
    figures = {}
    work = tempfile.mkdtemp(prefix="arc-bench-")
    try:
        def extract(name):
            def run(i):
                out = os.path.join(work, "x%d" % i)
                os.makedirs(out)
                bsdtar("-xf", twin(i, name), "-C", out)
                shutil.rmtree(out)
            return run
        for kind in ("7z", "zip", "lzh"):
            name = "files." + kind
            figures["list." + kind] = timed(lambda i: bsdtar("-tf", twin(i, name)), 2 * ROUNDS)
            figures["memory." + kind] = timed(lambda i: bsdtar("-xOf", twin(i, name)))
            figures["extract." + kind] = timed(extract(name))
        figures["full.7z"] = timed(extract("pictures.7z"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return figures


def member():
    env = dict(os.environ, ZEMU_WINEPREFIX=os.environ.get("ZEMU_WINEPREFIX", os.path.join(BUILD, "wineprefix")))
    p = subprocess.run([os.path.join(ROOT, "tools", "wine-run.sh"), os.path.join(BUILD, "bench", "arc_bench.exe")],
                       env=env, stdout=subprocess.PIPE, text=True)
    figures = {}
    for line in p.stdout.replace("\r", "").splitlines():
        key, value = line.split()
        figures[key] = float(value)
    if p.returncode:
        sys.exit("arc_bench.exe failed (%d)" % p.returncode)
    return figures


def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def main():
    m = member()
    n = native()
    rows = []
    for kind in ("7z", "zip", "lzh"):
        files = int(m["files." + kind])
        rows.append(("list 1,000-entry .%s" % kind, m["list." + kind], n["list." + kind], LIST_GOAL))
        rows.append(("take %d files of .%s to memory (-xO)" % (files, kind), m["memory." + kind], n["memory." + kind], EXTRACT_GOAL))
        rows.append(("extract %d files of .%s to a folder" % (files, kind), m["extract." + kind], n["extract." + kind], EXTRACT_GOAL))
    rows.append(("page 200 pictures of solid .7z in order", m["paging.7z"], n["full.7z"], PAGING_GOAL))
    rows.append(("same, each picture alone", m["alone.7z"], n["full.7z"], None))
    print("%-42s %14s %14s %7s %6s" % ("ARC00AM.SPI through the proxy (Wine)", "member", "bsdtar", "ratio", "goal"))
    for label, a, b, goal in rows:
        ratio = a / b
        verdict = "" if goal is None else ("<=%.1f %s" % (goal, "met" if ratio <= goal else "MISSED"))
        print("%-42s %14s %14s %7.2f %s" % (label, ms(a), ms(b), ratio, verdict))
    print("bsdtar runs natively (its process start included); the paging rows compare with bsdtar")
    print("extracting the whole solid archive once. Wine alone takes %s to write 1,000 such files as" % ms(m["floor.files"]))
    print("GetFile does (temporary name, write, rename): the floor of every folder row here.")


main()
