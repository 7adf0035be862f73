#!/usr/bin/env python3
# Writes the benchmark's sample archives into the folder given, with Python's tarfile and zipfile,
# and a stamp file last: archives for forwarding (one 64 KiB entry among small ones), listings of 10,
# 1,000 and 100,000 entries, and the archives a host cycles through in the memory run. Entry names
# are those the fixture member's Generate option makes, so both kinds of member list the same names.
import os
import random
import sys
import io
import tarfile
import zipfile

OUT = sys.argv[1]
STAMP = os.path.join(OUT, "samples.stamp")
MTIME = 1700000000            # modification time of every entry, seconds since 1970 UTC
FOLDERS = 50                  # entries are spread over this many folders, as Generate does
LISTING_SIZES = (10, 1000, 100000)
MEMORY_ARCHIVES = 8           # more than the listing cache holds, so eviction runs
MEMORY_ENTRIES = 100
MEMORY_ENTRY_BYTES = 100
BIG_ENTRY = 64 * 1024         # the entry that forwarding extracts


def big_entry():
    """Half text, half random, so deflate has work of both kinds."""
    rng = random.Random(20261220)
    line = b"forwarded entry, compressible text of the benchmark\n"
    text = (line * (BIG_ENTRY // 2 // len(line) + 1))[: BIG_ENTRY // 2]
    return text + bytes(rng.getrandbits(8) for _ in range(BIG_ENTRY - len(text)))


PHOTOS = 20                   # photos.zip: entries of 50 to 500 KB, as photographs are


def photo(k):
    """A photograph's bytes: a short compressible header, then data deflate cannot shrink."""
    rng = random.Random(20261221 + k)
    size = 50 * 1024 + k * (450 * 1024 // (PHOTOS - 1))
    header = b"JFIF photo header %d " % k * 20
    return header + rng.randbytes(size - len(header))


FORWARD_FILES = [("docs/readme%d.txt" % k, b"small entry %d\n" % k * 20) for k in range(9)]
FORWARD_FILES.append(("data/big.bin", big_entry()))


def generated_name(k):
    return "dir%02d/file%06d.dat" % (k % FOLDERS, k)


def add_tar(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = MTIME
    tar.addfile(info, io.BytesIO(data) if data else None)


def write_tar(path, items):
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in items:
            add_tar(tar, name, data)


def write_zip(path, items):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in items:
            info = zipfile.ZipInfo(name, (2023, 11, 14, 22, 13, 20))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)


def main():
    os.makedirs(OUT, exist_ok=True)
    write_tar(os.path.join(OUT, "forward.tar"), FORWARD_FILES)
    write_zip(os.path.join(OUT, "forward.zip"), FORWARD_FILES)
    write_zip(os.path.join(OUT, "photos.zip"), (("photos/p%02d.jpg" % k, photo(k)) for k in range(PHOTOS)))
    for n in LISTING_SIZES:
        write_tar(os.path.join(OUT, "list%d.tar" % n), ((generated_name(k), b"") for k in range(n)))
    payload = b"m" * MEMORY_ENTRY_BYTES
    for a in range(MEMORY_ARCHIVES):
        write_tar(os.path.join(OUT, "memory%d.tar" % a),
                  ((generated_name(k), payload) for k in range(MEMORY_ENTRIES)))
    with open(STAMP, "w") as f:
        f.write("made\n")


main()
