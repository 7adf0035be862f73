#!/usr/bin/env python3
# Writes the member tests' sample archives into the folder given: source files under src/,
# archives made by Python's tarfile and zipfile, damaged copies, and for each archive a manifest.
# A manifest line describes one archive member, in archive order, as the standard tools see it.
"""Manifest columns, tab-separated:
position compsize filesize mtime method crc source shown1252 shown932 shownWide

source is the file under src/ whose bytes the member holds ("-" for none); shownNNNN is the
path and name the member must list under that code page, as "path|name" in that code page's
bytes with bytes outside printable ASCII and "%" written %HH, or "-" when it must be left out;
shownWide is the same for the wide listing, in UTF-8 bytes.
"""
import calendar
import io
import os
import random
import struct
import sys
import tarfile
import time
import zipfile
import zlib

OUT = sys.argv[1]
SRC = os.path.join(OUT, "src")
CODE_PAGES = ("cp1252", "cp932", "utf-8")
BASE_TIME = 1600000000  # tar modification times, seconds since 1970 UTC


def make_big():
    """Several MiB, half random and half text, so deflate has work of both kinds."""
    rng = random.Random(20260101)
    chunks = []
    for k in range(96):  # 96 blocks of 64 KiB: 6 MiB
        if k % 2:
            chunks.append(bytes(rng.getrandbits(8) for _ in range(65536)))
        else:
            line = ("block %05d of the large entry, compressible text\n" % k).encode()
            chunks.append((line * (65536 // len(line) + 1))[:65536])
    return b"".join(chunks)


FILES = {
    "readme.txt": b"A small text file.\r\nSecond line.\r\n",
    "empty.txt": b"",
    "MixedCase.TXT": b"name in mixed case\n",
    "docs/guide.txt": b"guide " * 300,
    "docs/deep/er/nested.txt": b"three folders down\n",
    "big.bin": make_big(),
    "jp1.txt": "日本語の本文\n".encode("utf-8"),
    "jp2.txt": b"katakana file\n",
    "latin.txt": b"latin-1 name\n",
    "emoji.txt": b"no code page has this name\n",
    "long.txt": b"long names\n",
    "evil.txt": b"this must never leave the destination\n",
    "wide.txt": "中文ü😀: a name no 8-bit code page holds\n".encode("utf-8"),
}


def write_sources():
    for rel, data in FILES.items():
        path = os.path.join(SRC, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


class E:
    """One archive member: its name in the archive, its source, and how it must be shown.

    shown is the Windows path the member lists ("docs\\guide.txt", "docs\\" for a folder), or
    None when it must be left out under every code page."""

    def __init__(self, name, source=None, shown=None, kind="file", when=None):
        self.name, self.source, self.shown, self.kind = name, source, shown, kind
        self.when = when  # zip: DOS date and time; tar: a modification time


def shown_in(shown, code_page):
    if shown is None:
        return "-"
    cut = shown.rfind("\\") + 1  # split as text: a cp932 trail byte may be 0x5C
    path, name = shown[:cut], shown[cut:]
    if code_page == "utf-8":
        # The wide record's fields hold 199 UTF-16 units each.
        if max(len(path.encode("utf-16-le")), len(name.encode("utf-16-le"))) > 2 * 199:
            return "-"
    try:
        path_bytes, name_bytes = path.encode(code_page), name.encode(code_page)
    except UnicodeEncodeError:
        return "-"
    if code_page != "utf-8" and max(len(path_bytes), len(name_bytes)) > 199:
        return "-"  # the 8-bit record's fields hold 199 bytes each
    text = path_bytes + b"|" + name_bytes
    return "".join(chr(b) if 0x20 < b < 0x7F and b != 0x25 else "%%%02X" % b for b in text)


def write_manifest(archive, rows):
    with open(os.path.join(OUT, archive + ".txt"), "w", encoding="ascii") as f:
        for row in rows:
            f.write("\t".join(str(x) for x in row) + "\n")


# ---------------------------------------------------------------- tar

COMMON = [
    E("docs/", shown="docs\\", kind="dir"),
    E("docs/deep/", shown="docs\\deep\\", kind="dir"),
    E("docs/deep/er/", shown="docs\\deep\\er\\", kind="dir"),
    E("readme.txt", "readme.txt", "readme.txt"),
    E("empty.txt", "empty.txt", "empty.txt"),
    E("MixedCase.TXT", "MixedCase.TXT", "MixedCase.TXT"),
    E("docs/guide.txt", "docs/guide.txt", "docs\\guide.txt"),
    E("docs/deep/er/nested.txt", "docs/deep/er/nested.txt", "docs\\deep\\er\\nested.txt"),
    E("big.bin", "big.bin", "big.bin"),
]

SMALL = [e for e in COMMON if e.source != "big.bin"]

USTAR_EXTRA = [
    # Over 100 bytes: kept in the ustar prefix field.
    E("p" * 60 + "/" + "q" * 60 + "/file.txt", "long.txt", "p" * 60 + "\\" + "q" * 60 + "\\file.txt"),
    E("link-to-readme", kind="symlink"),
    E("hard-readme", kind="hardlink"),
]

NAME_199 = "n" * 195 + ".txt"
LONG_EXTRA = [
    E(NAME_199, "long.txt", NAME_199),
    E("m" * 196 + ".txt", "long.txt", "m" * 196 + ".txt"),   # a 200-byte name part
    E("d" * 198 + "/x.txt", "long.txt", "d" * 198 + "\\x.txt"),  # a 199-byte path
    E("e" * 199 + "/x.txt", "long.txt", "e" * 199 + "\\x.txt"),  # a 200-byte path
    E("日" * 99 + "/a.txt", "jp1.txt", "日" * 99 + "\\a.txt"),  # 199 bytes in cp932, 297 in UTF-8
    E("本" * 100 + "/a.txt", "jp1.txt", "本" * 100 + "\\a.txt"),  # 200 bytes in cp932, 101 units
    E("link-with-a-long-target", kind="longlink"),
]

UNICODE_NAMES = [
    E("café.txt", "latin.txt", "café.txt"),
    E("日本語/", shown="日本語\\", kind="dir"),
    E("日本語/表示.txt", "jp1.txt", "日本語\\表示.txt"),  # 表 is 0x95 0x5C in cp932
    E("ソフト.txt", "jp2.txt", "ソフト.txt"),             # ソ is 0x83 0x5C
    E("😀.txt", "emoji.txt", "😀.txt"),
    E("z" * 120 + "/pax-long.txt", "long.txt", "z" * 120 + "\\pax-long.txt"),
    E("fraction.txt", "readme.txt", "fraction.txt", when=BASE_TIME + 0.75),
]

EVIL = [
    E("../escape.txt", "evil.txt"),
    E("/abs.txt", "evil.txt"),
    E("\\lead.txt", "evil.txt"),
    E("sub/../../up.txt", "evil.txt"),
    E("C:drive.txt", "evil.txt"),
    E("c:/x/drive2.txt", "evil.txt"),
    E("back\\..\\..\\bs.txt", "evil.txt"),
    E("con.txt", "evil.txt"),
    E("sub/NUL", "evil.txt"),
    E("aux", "evil.txt"),
    E("COM\u00b9.txt", "evil.txt"),  # the superscript digits name ports as the plain ones do
    E("lpt\u00b2", "evil.txt"),
    E("sub/Com\u00b3.log", "evil.txt"),
    E("COM0.txt", "evil.txt"),  # port 0 is reserved as well
    E("sub/lpt0", "evil.txt"),
    E("trail.", "evil.txt"),
    E("space ", "evil.txt"),
    E("tab\there.txt", "evil.txt"),
    E("que?.txt", "evil.txt"),
    E("stream.txt:hidden", "evil.txt"),
    E("..", "evil.txt"),
    E("safe.txt", "evil.txt", "safe.txt"),
    E("./dot/ok.txt", "evil.txt", "dot\\ok.txt"),
    E("a//b.txt", "evil.txt", "a\\b.txt"),
]


def tar_info(entry, index):
    info = tarfile.TarInfo(entry.name)
    info.mtime = entry.when if entry.when is not None else BASE_TIME + 1000 * index
    info.mode = 0o644
    if entry.kind == "dir":
        info.type, info.mode = tarfile.DIRTYPE, 0o755
    elif entry.kind == "symlink":
        info.type, info.linkname = tarfile.SYMTYPE, "readme.txt"
    elif entry.kind == "hardlink":
        info.type, info.linkname = tarfile.LNKTYPE, "readme.txt"
    elif entry.kind == "longlink":
        info.type, info.linkname = tarfile.SYMTYPE, "t" * 150
    data = FILES[entry.source] if entry.kind == "file" else b""
    info.size = len(data)
    return info, data


def make_tar(archive, fmt, entries):
    path = os.path.join(OUT, archive)
    with tarfile.open(path, "w", format=fmt, encoding="utf-8") as tf:
        for index, entry in enumerate(entries):
            info, data = tar_info(entry, index)
            tf.addfile(info, io.BytesIO(data))
    rows = []
    with tarfile.open(path, "r", encoding="utf-8") as tf:
        members = tf.getmembers()
    assert len(members) == len(entries), archive
    for member, entry in zip(members, entries):
        listed = entry.kind in ("file", "dir")
        size = member.size if member.isreg() else 0
        rows.append([member.offset, size, size, int(member.mtime // 1), "tar", 0,
                     entry.source if entry.kind == "file" else "-"] +
                    [shown_in(entry.shown if listed else None, cp) for cp in CODE_PAGES])
    write_manifest(archive, rows)
    return rows


# ---------------------------------------------------------------- zip

DOS_TIME = (2020, 5, 17, 13, 45, 30)
UTC_STAMP = 1234567890  # the extended-timestamp field of stamp.txt


def dos_seconds(when):
    return int(time.mktime(when + (0, 0, -1)))  # local time of this machine, as DOS times are


ZIP_NAMES = [
    E("日本語/", shown="日本語\\", kind="cp932dir"),
    E("日本語/表示.txt", "jp1.txt", "日本語\\表示.txt", kind="cp932"),
    E("ソフト.txt", "jp2.txt", "ソフト.txt"),            # UTF-8, flagged by zipfile
    E("表/ソ.txt", "jp2.txt", "表\\ソ.txt"),              # UTF-8 with 0x5C trail bytes in cp932
    E("café.txt", "latin.txt", "café.txt"),
    E("😀.txt", "emoji.txt", "😀.txt"),
    E("stamp.txt", "readme.txt", "stamp.txt", kind="stamped"),
    E("summer.txt", "readme.txt", "summer.txt", when=(2021, 6, 15, 12, 0, 0)),
    E("winter.txt", "readme.txt", "winter.txt", when=(2021, 1, 15, 12, 0, 0)),
]


class Unseekable:
    """A stream without tell or seek: zipfile then writes data descriptors after each entry."""

    def __init__(self, f):
        self.f = f

    def write(self, b):
        return self.f.write(b)

    def flush(self):
        self.f.flush()


def zip_entries(zf, entries, method, force64=False):
    """Writes entries; cp932 names go in as ASCII placeholders of the same length."""
    placeholders = {}
    for index, entry in enumerate(entries):
        name = entry.name
        if entry.kind in ("cp932", "cp932dir"):
            raw = name.encode("cp932")
            name = ("%03d" % index + "Q" * len(raw))[:len(raw) - 1] + ("/" if raw.endswith(b"/") else "Q")
            placeholders[name.encode("ascii")] = raw
        info = zipfile.ZipInfo(name, date_time=entry.when or DOS_TIME)
        info.compress_type = method
        if entry.kind == "stamped":
            info.extra = struct.pack("<HHBl", 0x5455, 5, 1, UTC_STAMP)
        data = FILES[entry.source] if entry.source else b""
        if force64 and not name.endswith("/"):
            with zf.open(info, "w", force_zip64=True) as w:  # zip64 sizes in the local header
                w.write(data)
        else:
            zf.writestr(info, data)
    return placeholders


def make_zip(archive, entries, method, stream=False, comment=b"", force64=False):
    path = os.path.join(OUT, archive)
    with open(path, "wb") as f:
        target = Unseekable(f) if stream else f
        with zipfile.ZipFile(target, "w") as zf:
            placeholders = zip_entries(zf, entries, method, force64)
            zf.comment = comment  # kept after the end record
    if placeholders:
        data = open(path, "rb").read()
        for fake, raw in placeholders.items():
            assert data.count(fake) == 2, (archive, fake)  # local header and central record
            data = data.replace(fake, raw)
        open(path, "wb").write(data)
    rows = []
    with zipfile.ZipFile(path) as zf:
        infos = zf.infolist()
    assert len(infos) == len(entries), archive
    for info, entry in zip(infos, entries):
        if entry.kind == "stamped":
            mtime = UTC_STAMP
        else:
            mtime = dos_seconds(info.date_time)
        method_name = "store" if info.compress_type == zipfile.ZIP_STORED else "deflate"
        rows.append([info.header_offset, info.compress_size, info.file_size, mtime, method_name,
                     info.CRC, entry.source or "-"] + [shown_in(entry.shown, cp) for cp in CODE_PAGES])
    write_manifest(archive, rows)
    return rows


def central_records(data):
    """Offsets of the central directory records, from the end record."""
    end = data.rfind(b"PK\x05\x06")
    count, size, offset = struct.unpack_from("<HII", data, end + 10)
    records, at = [], offset
    for _ in range(count):
        records.append(at)
        n, m, k = struct.unpack_from("<HHH", data, at + 28)
        at += 46 + n + m + k
    return records


def dos_fields(when):
    year, month, day, hour, minute, second = when
    return (hour << 11) | (minute << 5) | (second // 2), ((year - 1980) << 9) | (month << 5) | day


def deflate_raw(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def local_header(raw, method, crc, compsize, size, extra=b"", flags=0):
    t, d = dos_fields(DOS_TIME)
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, flags, method, t, d, crc, compsize, size,
                       len(raw), len(extra)) + raw + extra


def central_record(raw, method, crc, compsize, size, offset, extra=b"", flags=0):
    t, d = dos_fields(DOS_TIME)
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, flags, method, t, d, crc,
                       compsize, size, len(raw), len(extra), 0, 0, 0, 0, offset) + raw + extra


def end_record(count, size, offset):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, size, offset, 0)


def build_zip(members):
    """A zip of (name, data, method) members; the bytes and each member's local offset."""
    out, central, offsets = bytearray(), bytearray(), []
    for name, data, method in members:
        raw = name.encode()
        comp = deflate_raw(data) if method == zipfile.ZIP_DEFLATED else data
        crc = zlib.crc32(data)
        offsets.append(len(out))
        out += local_header(raw, method, crc, len(comp), len(data)) + comp
        central += central_record(raw, method, crc, len(comp), len(data), offsets[-1])
    at = len(out)
    out += central + end_record(len(members), len(central), at)
    return out, offsets


ZIP64_ITEMS = [("readme.txt", "readme.txt", zipfile.ZIP_STORED),
               ("docs/guide.txt", "docs/guide.txt", zipfile.ZIP_DEFLATED),
               ("empty.txt", "empty.txt", zipfile.ZIP_STORED),
               ("big.bin", "big.bin", zipfile.ZIP_DEFLATED)]


def make_zip64(archive, lead=b""):
    """Every size and offset in zip64 fields, the zip64 end record and its locator, and an end
    record that only marks them. After lead, offsets still count from the archive's own start."""
    out, central, rows = bytearray(), bytearray(), []
    for name, source, method in ZIP64_ITEMS:
        data, raw = FILES[source], name.encode()
        comp = deflate_raw(data) if method == zipfile.ZIP_DEFLATED else data
        crc = zlib.crc32(data)
        offset = len(out)
        out += local_header(raw, method, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                            struct.pack("<HHQQ", 1, 16, len(data), len(comp))) + comp
        central += central_record(raw, method, crc, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                  struct.pack("<HHQQQ", 1, 24, len(data), len(comp), offset))
        shown = name.replace("/", "\\")
        rows.append([len(lead) + offset, len(comp), len(data), dos_seconds(DOS_TIME),
                     "store" if method == zipfile.ZIP_STORED else "deflate", crc, source] +
                    [shown_in(shown, cp) for cp in CODE_PAGES])
    directory_at, count = len(out), len(ZIP64_ITEMS)
    out += central
    record_at = len(out)
    out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(central),
                       directory_at)
    out += struct.pack("<IIQI", 0x07064B50, 0, record_at, 1)
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    data = lead + bytes(out)
    open(os.path.join(OUT, archive), "wb").write(data)
    with zipfile.ZipFile(io.BytesIO(data)) as zf:  # Python's reader agrees
        for (name, source, _), info in zip(ZIP64_ITEMS, zf.infolist()):
            assert info.filename == name and zf.read(info) == FILES[source], (archive, name)
    write_manifest(archive, rows)


def make_hostile():
    """Zips that attack the reader; the tests know their entries by name."""
    first, second = b"the first entry's own bytes\n", b"the second entry\n"
    # Two directory records at one local header: the second record names another entry.
    data, offsets = build_zip([("first.txt", first, zipfile.ZIP_STORED),
                               ("second.txt", second, zipfile.ZIP_STORED)])
    records = central_records(bytes(data))
    struct.pack_into("<I", data, records[1] + 42, offsets[0])
    open(os.path.join(OUT, "shared.zip"), "wb").write(data)

    # A local header that names another entry than its directory record.
    data, offsets = build_zip([("one.txt", first, zipfile.ZIP_STORED),
                               ("two.txt", second, zipfile.ZIP_STORED)])
    assert data[offsets[1] + 30:offsets[1] + 37] == b"two.txt"
    data[offsets[1] + 30:offsets[1] + 37] = b"owt.txt"
    open(os.path.join(OUT, "renamed.zip"), "wb").write(data)

    # A local header whose method differs from its record's.
    data, offsets = build_zip([("method.txt", first, zipfile.ZIP_STORED),
                               ("fine.txt", second, zipfile.ZIP_STORED)])
    struct.pack_into("<H", data, offsets[0] + 8, zipfile.ZIP_DEFLATED)
    open(os.path.join(OUT, "method.zip"), "wb").write(data)

    # Overlapping entries: outer.txt's stored data holds inner.txt's local header and data, so
    # listing both and extracting both would write more than the archive holds.
    inner_raw, outer_raw = b"inner.txt", b"outer.txt"
    inner = local_header(inner_raw, 0, zlib.crc32(second), len(second), len(second)) + second
    outer_data = inner + b"filler after the inner entry\n"
    outer_crc = zlib.crc32(outer_data)
    out = bytearray(local_header(outer_raw, 0, outer_crc, len(outer_data), len(outer_data)))
    inner_at = len(out)
    out += outer_data
    central = central_record(outer_raw, 0, outer_crc, len(outer_data), len(outer_data), 0)
    central += central_record(inner_raw, 0, zlib.crc32(second), len(second), len(second), inner_at)
    at = len(out)
    out += central + end_record(2, len(central), at)
    open(os.path.join(OUT, "overlap.zip"), "wb").write(out)

    # A bomb: 16 MiB of zeros deflated to a few KiB, declaring 1,000 bytes (and their CRC) in both
    # headers, beside an honest entry.
    zeros = bytes(16 << 20)
    comp = deflate_raw(zeros)
    crc = zlib.crc32(zeros[:1000])
    out = bytearray(local_header(b"bomb.bin", 8, crc, len(comp), 1000)) + comp
    honest_at = len(out)
    out += local_header(b"honest.txt", 0, zlib.crc32(second), len(second), len(second)) + second
    central = central_record(b"bomb.bin", 8, crc, len(comp), 1000, 0)
    central += central_record(b"honest.txt", 0, zlib.crc32(second), len(second), len(second),
                              honest_at)
    at = len(out)
    out += central + end_record(2, len(central), at)
    open(os.path.join(OUT, "bomb.zip"), "wb").write(out)

    # An entry of 3 MiB that declares its size honestly, for the size limit.
    data, _ = build_zip([("large.bin", bytes(3 << 20), zipfile.ZIP_DEFLATED),
                         ("small.txt", second, zipfile.ZIP_STORED)])
    open(os.path.join(OUT, "large.zip"), "wb").write(data)
    with tarfile.open(os.path.join(OUT, "large.tar"), "w", format=tarfile.USTAR_FORMAT) as tf:
        for name, body in (("large.bin", bytes(3 << 20)), ("small.txt", second)):
            info = tarfile.TarInfo(name)
            info.size, info.mtime = len(body), BASE_TIME
            tf.addfile(info, io.BytesIO(body))


WIDE_NAMES = [
    E("中文ü😀/", shown="中文ü😀\\", kind="dir"),
    E("中文ü😀/中文ü😀.txt", "wide.txt", "中文ü😀\\中文ü😀.txt"),
    E("Ünïcödé.txt", "latin.txt", "Ünïcödé.txt"),  # cp1252 holds it, cp932 does not
    E("plain.txt", "readme.txt", "plain.txt"),
]


# ---------------------------------------------------------------- damaged copies

def damage(original, copy, change):
    data = bytearray(open(os.path.join(OUT, original), "rb").read())
    data = change(data)
    open(os.path.join(OUT, copy), "wb").write(bytes(data))
    # The copy keeps the original's layout, so its manifest is the original's.
    with open(os.path.join(OUT, original + ".txt")) as f, open(os.path.join(OUT, copy + ".txt"), "w") as g:
        g.write(f.read())


def row_of(rows, source):
    return next(r for r in rows if r[6] == source)


def flip(at):
    def change(data):
        data[at] ^= 0xFF
        return data
    return change


def cut(at):
    return lambda data: data[:at]


def resize_central(index, delta):
    def change(data):
        at = central_records(bytes(data))[index] + 24
        (size,) = struct.unpack_from("<I", data, at)
        struct.pack_into("<I", data, at, size + delta)
        return data
    return change


def main():
    os.makedirs(OUT, exist_ok=True)
    write_sources()
    ustar = make_tar("ustar.tar", tarfile.USTAR_FORMAT, COMMON + USTAR_EXTRA)
    make_tar("gnu.tar", tarfile.GNU_FORMAT, COMMON + LONG_EXTRA + UNICODE_NAMES[:5])
    make_tar("pax.tar", tarfile.PAX_FORMAT, SMALL + UNICODE_NAMES + LONG_EXTRA[:6])
    make_tar("evil.tar", tarfile.GNU_FORMAT, EVIL)
    make_tar("small.tar", tarfile.USTAR_FORMAT, SMALL)

    stored = make_zip("store.zip", COMMON, zipfile.ZIP_STORED)
    deflated = make_zip("deflate.zip", COMMON, zipfile.ZIP_DEFLATED)
    make_zip("names.zip", ZIP_NAMES, zipfile.ZIP_DEFLATED, comment=b"names of every kind\r\n" * 20)
    make_zip("stream.zip", SMALL, zipfile.ZIP_DEFLATED, stream=True)
    make_zip("evil.zip", EVIL, zipfile.ZIP_DEFLATED)
    make_zip("small.zip", SMALL, zipfile.ZIP_DEFLATED)
    make_zip("zip64-local.zip", SMALL, zipfile.ZIP_DEFLATED, force64=True)
    make_zip64("zip64.zip")
    make_zip64("zip64-lead.zip", lead=b"L" * 3000)
    make_tar("wide.tar", tarfile.PAX_FORMAT, WIDE_NAMES)
    make_zip("wide.zip", WIDE_NAMES, zipfile.ZIP_DEFLATED)
    make_hostile()

    big = row_of(ustar, "big.bin")
    guide = row_of(ustar, "docs/guide.txt")
    damage("ustar.tar", "ustar-cut.tar", cut(big[0] + 512 + 1000000))
    damage("ustar.tar", "ustar-badsum.tar", flip(guide[0] + 3))
    zbig = row_of(deflated, "big.bin")
    damage("deflate.zip", "deflate-cut.zip", cut(zbig[0] + zbig[1] // 2))
    damage("deflate.zip", "deflate-badcrc.zip", flip(zbig[0] + 30 + len("big.bin") + zbig[1] // 2))
    readme_index = [r[6] for r in deflated].index("readme.txt")
    damage("deflate.zip", "deflate-longer.zip", resize_central(readme_index, 1))
    damage("deflate.zip", "deflate-shorter.zip", resize_central(readme_index, -1))
    sreadme = row_of(stored, "readme.txt")
    damage("store.zip", "store-badcrc.zip", flip(sreadme[0] + 30 + len("readme.txt") + 5))
    open(os.path.join(OUT, "stamp"), "w").write("done\n")


main()
