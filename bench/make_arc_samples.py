#!/usr/bin/env python3
# Writes the archive benchmark's samples into the folder given: 1,000 small files packed as .7z
# (by 7z), .zip (by bsdtar) and .lzh (-lh0-, level 2 headers, written here: no Debian tool writes
# lzh; lhasa tests it), and 200 pictures in one solid .7z. Each archive has a twin (b-*) with the
# same contents, so a benchmark that alternates between the two reads each one anew.
import os
import random
import shutil
import struct
import subprocess
import sys

OUT = os.path.abspath(sys.argv[1]) if __name__ == "__main__" else None
ENV = dict(os.environ, LC_ALL="C.UTF-8")
FILES = 1000
PICTURES = 200


def run(*args, cwd=None):
    p = subprocess.run(args, cwd=cwd, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode:
        sys.exit("%s failed: %s" % (" ".join(args), p.stderr.decode(errors="replace")))


def small_files(folder):
    rng = random.Random(1000)
    names = []
    for i in range(FILES):
        name = "d%02d/file%04d.txt" % (i // 50, i)
        words = [rng.choice(("alpha", "beta", "gamma", "delta", "zeta")) for _ in range(rng.randint(50, 900))]
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(" ".join(words))
        names.append(name)
    return names


def pictures(folder):
    """Uncompressed 24-bit bitmaps with smooth gradients and noise, about 90 KB each."""
    rng = random.Random(200)
    names = []
    width, height = 160, 190
    for i in range(PICTURES):
        row_bytes = (width * 3 + 3) & ~3
        pixels = bytearray()
        for y in range(height):
            row = bytearray()
            for x in range(width):
                row += bytes(((x + i) & 255, (y * 2 + i) & 255, (x ^ y ^ rng.getrandbits(4)) & 255))
            pixels += row + b"\0" * (row_bytes - len(row))
        header = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
        info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
        name = "img%03d.bmp" % i
        with open(os.path.join(folder, name), "wb") as f:
            f.write(header + info + pixels)
        names.append(name)
    return names


def crc16_table():
    table = []
    for n in range(256):
        crc = n
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC16_TABLE = crc16_table()


def crc16(data):
    """lzh's CRC-16 (polynomial 0xA001, reflected), a byte a step: bench/peer_bench.py packs
    hundreds of megabytes with it."""
    crc = 0
    table = CRC16_TABLE
    for b in data:
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
    return crc


def lzh(path, folder, names):
    """Stored (-lh0-) entries with level 2 headers: file name and folder extensions, header CRC."""
    out = bytearray()
    for name in names:
        data = open(os.path.join(folder, name), "rb").read()
        directory, leaf = name.rsplit("/", 1)
        # The common extension (0x00) first: it holds the CRC of the whole header.
        exts = [(0x00, b"\0\0"), (0x01, leaf.encode()), (0x02, directory.encode() + b"\xff")]
        ext_bytes = []
        for kind, value in exts:
            ext_bytes.append(bytes([kind]) + value)
        sizes = [len(e) + 2 for e in ext_bytes]
        base_len = 26
        total = base_len + sum(sizes)
        mtime = 1600000000
        header = bytearray(struct.pack("<H5sIIIBBHBH", total, b"-lh0-", len(data), len(data), mtime,
                                       0x20, 2, crc16(data), ord("U"), sizes[0]))
        for k, e in enumerate(ext_bytes):
            header += e + struct.pack("<H", sizes[k + 1] if k + 1 < len(sizes) else 0)
        crc_at = base_len + 1  # after the common extension's type byte
        header[crc_at:crc_at + 2] = struct.pack("<H", crc16(bytes(header)))
        out += header + data
    out += b"\0"
    with open(path, "wb") as f:
        f.write(out)


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    files = os.path.join(OUT, "files")
    pics = os.path.join(OUT, "pictures")
    os.makedirs(files)
    os.makedirs(pics)
    names = small_files(files)
    images = pictures(pics)
    for twin in ("a", "b"):
        run("7z", "a", "-bd", "-t7z", "-ms=on", os.path.join(OUT, twin + "-files.7z"), *names, cwd=files)
        run("bsdtar", "-cf", os.path.join(OUT, twin + "-files.zip"), "--format", "zip", *names, cwd=files)
        lzh(os.path.join(OUT, twin + "-files.lzh"), files, names)
        run("7z", "a", "-bd", "-t7z", "-ms=on", "-mx=5", os.path.join(OUT, twin + "-pictures.7z"), *images, cwd=pics)
    run("lhasa", "-tq", os.path.join(OUT, "a-files.lzh"))  # Debian's lha reader checks every CRC
    open(os.path.join(OUT, "samples.stamp"), "w").close()


if __name__ == "__main__":
    main()
