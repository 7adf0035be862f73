#!/usr/bin/env python3
# Writes small starting inputs for the fuzz targets into the folder given, one folder per target:
# tar archives of each header kind (ustar, GNU long names, pax, base-256 sizes), zip archives
# (stored, deflated, with extended timestamps, a comment and a prefix), listings of entry records
# in the 32-bit layout under both code pages, and mask lists.
import io
import os
import struct
import sys
import tarfile
import zipfile

OUT = sys.argv[1]
ENTRY_SIZE, PATH_FIELD, NAME_FIELD = 428, 24, 224


def write(target, name, data):
    folder = os.path.join(OUT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def tar_bytes(fmt, members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, data, kind in members:
            info = tarfile.TarInfo(name)
            info.mtime = 1600000000
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def zip_bytes(entries, comment=b"", prefix=b""):
    buf = io.BytesIO()
    buf.write(prefix)
    with zipfile.ZipFile(buf, "a" if prefix else "w") as z:
        for name, data, method, extra in entries:
            info = zipfile.ZipInfo(name, (2020, 1, 2, 3, 4, 6))
            info.compress_type = method
            info.extra = extra
            z.writestr(info, data)
        z.comment = comment
    return buf.getvalue()


def record(path, name, position):
    r = bytearray(ENTRY_SIZE)
    r[0:5] = b"-lh5-"
    r[8:12] = struct.pack("<I", position)
    r[PATH_FIELD:PATH_FIELD + len(path)] = path[:200]
    r[NAME_FIELD:NAME_FIELD + len(name)] = name[:200]
    return bytes(r)


def main():
    small = [("a.txt", b"hello", "file"), ("dir/", b"", "dir"), ("dir/b.bin", bytes(600), "file")]
    write("tar", "ustar.tar", tar_bytes(tarfile.USTAR_FORMAT, small))
    write("tar", "gnu-long.tar", tar_bytes(tarfile.GNU_FORMAT, [("d/" + "n" * 150, b"x", "file")]))
    write("tar", "pax.tar", tar_bytes(tarfile.PAX_FORMAT,
                                      [("p/" + "\u8868" * 60 + ".txt", b"pax", "file")]))
    big = bytearray(tar_bytes(tarfile.GNU_FORMAT, [("big", b"y" * 10, "file")]))
    big[124:136] = b"\x80" + bytes(10) + b"\x0a"  # base-256 size 10
    big[148:156] = b"        "
    big[148:155] = b"%06o\0" % sum(big[:512])
    write("tar", "base256.tar", bytes(big))

    ut = struct.pack("<HHBI", 0x5455, 5, 1, 1600000000)
    write("zip", "stored.zip", zip_bytes([("a.txt", b"hello", zipfile.ZIP_STORED, b"")]))
    write("zip", "deflate.zip", zip_bytes([("d/b.txt", b"abc" * 50, zipfile.ZIP_DEFLATED, ut),
                                           ("d/", b"", zipfile.ZIP_STORED, b"")],
                                          comment=b"comment"))
    write("zip", "prefixed.zip", zip_bytes([("c.txt", b"c", zipfile.ZIP_STORED, b"")],
                                           prefix=b"MZ" + bytes(62)))

    for cp in (0, 1):
        listing = (record(b"dir\\", b"a.bmp", 1) + record(b"dir", b"b.bmp", 2) +
                   record(b"", b"top.txt", 3) + record(b"\x95\x5c", b"x", 4) +
                   record(b"dup", b"x", 5) + record(b"dup\\", b"x", 6) + bytes(ENTRY_SIZE))
        ask = b"dir\\b.bmp"
        write("listing", "listing-%d" % cp, bytes([cp, len(ask)]) + ask + listing)
        write("listing", "cut-%d" % cp, bytes([cp, 0]) + listing[:ENTRY_SIZE + 300])
    write("masks", "list", b"Photo.JPG\0*.jpg;*.png;?.;*.")
    write("masks", "dbcs", b"\x95\x5c.lzh\0\x95\x5c*;*\\*;*.LZH")
    write("masks", "dots", b"readme.\0*.;????.?;*?*?")


main()
