#!/usr/bin/env python3
# Writes ARC00AM.SPI's test archives into the folder given, with the tools of Debian's packages:
# bsdtar (tar, tar.xz, tar.zst, zip, iso, zips with passwords), 7z (solid and encrypted 7z,
# encrypted zip), xz, and
# the rar and lzh samples of libarchive's source package (uudecoded). For each archive a
# manifest lists every header in archive order, from bsdtar's listing, with the bytes bsdtar
# extracts saved as ref/<archive>/<position>.bin; 7z, lhasa and GNU tar extract the same
# archives again and must agree, so no single tool is the only oracle.
"""Manifest columns, tab-separated:
position filesize kind mtime shown1252 shown932

kind is f (file), d (folder) or o (anything else); mtime is seconds since 1970 UTC or "-" when
not checked; shownNNNN is "path|name" in that code page's bytes, bytes outside printable ASCII
and "%" written %HH, or "-" when the entry must be left out. A character the code page lacks is
shown as "_", and a file whose name that makes the same as another's gets "~2", "~3", ... before
its extension: the first form no exact name and no substitute before it has.
"""
import binascii
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import time
import zipfile
import zlib

OUT = os.path.abspath(sys.argv[1])
LIBARCHIVE_TESTS = sys.argv[2]  # libarchive/test of the unpacked source package
SRC = os.path.join(OUT, "src")
ENV = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC")
BASE_TIME = 1600000000
FIELD_MAX = 199
DEVICES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"}


def run(*args, cwd=None, ok=(0,)):
    p = subprocess.run(args, cwd=cwd, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode not in ok:
        sys.exit("%s failed: %s" % (" ".join(args), p.stderr.decode(errors="replace")))
    return p.stdout


def big_bytes():
    rng = random.Random(2026)
    parts = []
    for k in range(24):  # 1.5 MiB, half random, half text
        if k % 2:
            parts.append(rng.randbytes(65536))
        else:
            parts.append((b"block %03d text\n" % k) * 4096)
    return b"".join(parts)


FILES = [  # archive name, bytes; folders end in "/"
    ("readme.txt", b"A small text file.\r\nSecond line.\r\n"),
    ("empty.txt", b""),
    ("docs/", None),
    ("docs/guide.txt", b"guide " * 300),
    ("docs/deep/", None),
    ("docs/deep/nested.txt", b"three folders down\n"),
    ("big.bin", big_bytes()),
    ("\u65e5\u672c\u8a9e.txt", "\u65e5\u672c\u8a9e\u306e\u672c\u6587\n".encode()),  # 932 only
    ("caf\u00e9.txt", b"latin name\n"),  # 1252 only
    ("emoji\U0001F600.txt", b"no code page has this name\n"),  # neither
    ("%s.txt" % ("n" * 210), b"name too long for a record\n"),  # neither
]


def write_tree(root, files, first_time):
    """Writes files (name, bytes; None for a folder) under root, the i-th dated first_time + 60 i."""
    for name, data in files:
        path = os.path.join(root, name)
        if data is None:
            os.makedirs(path, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    for i, (name, _) in enumerate(files):  # after writing: a folder's time changes with its files
        t = first_time + 60 * i
        os.utime(os.path.join(root, name), (t, t))


def write_sources():
    write_tree(SRC, FILES, BASE_TIME)


def file_list():
    return [name.rstrip("/") for name, _ in FILES]


def substitute(part, code_page):
    """part in code_page's bytes, each character it lacks as "_"."""
    out = b""
    for c in part:
        try:
            out += c.encode(code_page)
        except UnicodeEncodeError:
            out += b"_"
    return out


def shown(name, kind, code_page, subst=False):
    """The "path|name" ARC00AM lists under code_page (with subst, a name with a character the
    code page lacks: its substitute, else None), or None. Folders are not listed."""
    if kind != "f" or name.startswith(("/", "\\")):
        return None
    parts = [p for p in re.split(r"[/\\]", name) if p not in ("", ".")]
    if not parts:
        return None
    encoded = []
    for p in parts:
        if p == ".." or any(ord(c) < 0x20 or c in ':<>"|?*' for c in p) or p[-1] in ". ":
            return None
        stem = p.split(".")[0].rstrip(" ").upper()
        if stem in DEVICES or (len(stem) == 4 and stem[:3] in ("COM", "LPT") and stem[3] in "0123456789\u00b9\u00b2\u00b3"):
            return None
        try:
            encoded.append(p.encode(code_page))
        except UnicodeEncodeError:
            if not subst:
                return None
            encoded.append(substitute(p, code_page))
        if len(encoded[-1]) > FIELD_MAX:
            return None
    path, leaf = b"".join(e + b"\\" for e in encoded[:-1]), encoded[-1]
    if len(path) > FIELD_MAX or len(leaf) > FIELD_MAX:
        return None
    return path + b"|" + leaf


def upper(raw, code_page):
    return raw.decode(code_page).upper().encode(code_page, "replace")


def listing(rows, code_page):
    """The shown "path|name" of every (name, kind) row under code_page, in order: exact names
    first, then substitutes made unique against every file name taken before them."""
    out = [shown(name, kind, code_page) for name, kind in rows]
    taken = {upper(s.replace(b"|", b""), code_page) for s, (_, kind) in zip(out, rows)
             if s is not None and kind == "f"}
    for i, (name, kind) in enumerate(rows):
        if out[i] is not None:
            continue
        s = shown(name, kind, code_page, subst=True)
        if s is None or kind != "f":
            out[i] = s
            continue
        path, leaf = s.split(b"|")
        stem, dot, ext = leaf.rpartition(b".")
        if not dot or not stem:
            stem, ext = leaf, b""
        else:
            ext = b"." + ext
        k, candidate = 1, leaf
        while upper(path + candidate, code_page) in taken:
            k += 1
            candidate = stem + b"~%d" % k + ext
        if len(candidate) > FIELD_MAX:
            continue
        taken.add(upper(path + candidate, code_page))
        out[i] = path + b"|" + candidate
    return out


def escape(raw):
    if raw is None:
        return "-"
    return "".join(chr(b) if 0x20 < b < 0x7F and b != 0x25 else "%%%02X" % b for b in raw)


LISTING = re.compile(
    r"^(\S)\S*\s+\d+\s+\S+\s+\S+\s+(\d+)\s+\w{3}\s+\d+\s+(?:\d{4}|\d\d:\d\d)\s(.*)$")


def bsdtar_listing(archive):
    """(kind, size, name) of every header, in archive order, as bsdtar lists them."""
    rows = []
    for line in run("bsdtar", "-tvf", archive).decode("utf-8").splitlines():
        m = LISTING.match(line)
        if not m:
            sys.exit("unexpected bsdtar line: %r" % line)
        mode, size, name = m.group(1), int(m.group(2)), m.group(3)
        if mode == "l":
            name = name.split(" -> ")[0]
        if " link to " in name:
            name, mode = name.split(" link to ")[0], "h"
        kind = {"-": "f", "d": "d"}.get(mode, "o")
        rows.append((kind, size, name.rstrip("/")))
    return rows


def same_trees(a, b, what):
    for folder, _, files in os.walk(a):
        for f in files:
            p = os.path.join(folder, f)
            q = os.path.join(b, os.path.relpath(p, a))
            if os.path.islink(p):
                continue
            if not os.path.exists(q) or open(p, "rb").read() != open(q, "rb").read():
                sys.exit("%s: %s differs between the tools" % (what, os.path.relpath(p, a)))


def record(archive, times=True, cross=None, src=SRC):
    """Writes archive's manifest and reference bytes; cross extracts it with another tool."""
    path = os.path.join(OUT, archive)
    ref = os.path.join(OUT, "ref", archive)
    tree = os.path.join(OUT, "tree", archive)
    for d in (ref, tree):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    run("bsdtar", "-xf", path, "-C", tree)
    if cross:
        other = tree + ".other"
        shutil.rmtree(other, ignore_errors=True)
        os.makedirs(other)
        cross(path, other)
        same_trees(tree, other, archive)
        shutil.rmtree(other)
    lines = []
    headers = bsdtar_listing(path)
    shown1252 = listing([(name, kind) for kind, _, name in headers], "cp1252")
    shown932 = listing([(name, kind) for kind, _, name in headers], "cp932")
    for position, (kind, size, name) in enumerate(headers):
        mtime = "-"
        if kind == "f":
            data = open(os.path.join(tree, name), "rb").read()
            if len(data) != size:
                sys.exit("%s: %s has %d bytes, listed %d" % (archive, name, len(data), size))
            with open(os.path.join(ref, "%d.bin" % position), "wb") as f:
                f.write(data)
        if times and kind in "fd":
            mtime = str(int(os.stat(os.path.join(src, name)).st_mtime))
        lines.append("\t".join([str(position), str(size), kind, mtime,
                                escape(shown1252[position]), escape(shown932[position])]))
    with open(path + ".manifest", "w") as f:
        f.write("\n".join(lines) + "\n")


def uudecode(name):
    out = bytearray()
    with open(os.path.join(LIBARCHIVE_TESTS, name + ".uu"), "rb") as f:
        lines = f.read().split(b"\n")
    for line in lines[1:]:
        if line.startswith(b"end"):
            break
        if line.strip():
            out += binascii.a2b_uu(line)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(out)


def crc_zip(entries):
    """A zip written here for hostile cases: entries are (name, data, central overrides)."""
    body, central = b"", b""
    for name, data, fake in entries:
        raw = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = raw.compress(data) + raw.flush()
        method = fake.get("method", 8)
        crc = fake.get("crc", zlib.crc32(data))
        offset = fake.get("offset", len(body))
        size = fake.get("size", len(data))
        if "offset" not in fake:
            body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc, len(packed),
                                size, len(name), 0) + name + packed
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0x21, crc,
                               len(packed), size, len(name), 0, 0, 0, 0, 0, offset) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                      len(body), 0)
    return body + central + end


def hostile():
    # Two central records name one local header: the second would get the first's data.
    a = b"first entry's data\n" * 10
    with open(os.path.join(OUT, "shared.zip"), "wb") as f:
        f.write(crc_zip([(b"one.txt", a, {}), (b"two.txt", a, {"offset": 0}),
                         (b"three.txt", b"alone\n", {})]))
    # A record that declares 10 bytes over a deflate stream of 1 MiB.
    with open(os.path.join(OUT, "longer.zip"), "wb") as f:
        f.write(crc_zip([(b"bomb.txt", b"\0" * (1 << 20), {"size": 10})]))
    # A checksum that does not match the data, between two entries that do.
    with open(os.path.join(OUT, "badcrc.zip"), "wb") as f:
        f.write(crc_zip([(b"before.txt", b"before\n", {}),
                         (b"bad.txt", b"checksum of other bytes\n" * 40, {"crc": 0x12345678}),
                         (b"after.txt", b"after\n", {})]))
    # A method no reader knows (77), then an entry that reads.
    with open(os.path.join(OUT, "unknown.zip"), "wb") as f:
        f.write(crc_zip([(b"odd.bin", b"odd data\n" * 50, {"method": 77}),
                         (b"fine.txt", b"fine\n", {})]))


NAMED_FILES = [  # names a reader must decode as UTF-8 although the format says no charset
    ("r\u00e9sum\u00e9.txt", b"accented name\n"),
    ("\u65e5\u672c\u8a9e/", None),  # a folder of a Japanese name: its own header in cpio
    ("\u65e5\u672c\u8a9e/\u4e2d\u8eab.txt", "\u4e2d\u8eab\n".encode()),
    ("plain.txt", b"ascii name\n"),
]


def named_archives():
    """named.cpio, named.iso (Rock Ridge) and named.a (ar, files only) from a UTF-8 tree."""
    src = os.path.join(OUT, "nsrc")
    write_tree(src, NAMED_FILES, BASE_TIME + 3600)
    names = [n.rstrip("/") for n, _ in NAMED_FILES]
    files = [n for n, data in NAMED_FILES if data is not None and "/" not in n]
    create = lambda out, fmt, members: run("bsdtar", "-cf", os.path.join(OUT, out), "-n",
                                            "--format", fmt, *members, cwd=src)
    create("named.cpio", "newc", names)
    create("named.iso", "iso9660", names)
    create("named.a", "argnu", files)
    gnu_cpio = lambda path, out: run("sh", "-c", 'cd "$1" && cpio -id --quiet < "$0"', path, out)
    record("named.cpio", src=src, cross=gnu_cpio if shutil.which("cpio") else None)
    record("named.iso", times=False, cross=lambda p, o: run("7z", "x", "-bd", "-y", "-o" + o, p))
    record("named.a", src=src, cross=lambda p, o: run("sh", "-c", 'cd "$1" && ar x "$0"', p, o))
    # bsdtar wrote the names as they are: the oracle's listing must show them.
    for archive, wanted in (("named.cpio", names), ("named.iso", names), ("named.a", files)):
        listed = {row[2] for row in bsdtar_listing(os.path.join(OUT, archive))}
        if not set(wanted) <= listed:
            sys.exit("%s: %s are missing" % (archive, sorted(set(wanted) - listed)))


def tar_header(name, size, typeflag=b"0"):
    """A ustar header block, written by hand: tarfile would not keep a regular entry named a/b/."""
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"0000644\0"
    h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"
    h[124:136] = b"%011o\0" % size
    h[136:148] = b"%011o\0" % BASE_TIME
    h[148:156] = b" " * 8
    h[156:157] = typeflag
    h[257:265] = b"ustar\x0000"
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


ODD_TAR = [  # name, data: the odd ones are regular entries (typeflag 0) named as folders
    (b"first.txt", b"the first good entry\n"),
    (b"a/b/", b"data of a regular entry named like a folder\n" * 30),
    (b"middle.txt", b"between the odd ones\n"),
    (b"/", b"data of a regular entry named /\n" * 20),
    (b"last.txt", b"the last good entry\n"),
]


def odd_tar():
    """odd.tar: libarchive takes the odd entries for folders, reads their data as headers and
    answers ARCHIVE_RETRY for each such block; bsdtar lists the good entries around them."""
    out = b""
    for name, data in ODD_TAR:
        out += tar_header(name, len(data)) + data + b"\0" * (-len(data) % 512)
    with open(os.path.join(OUT, "odd.tar"), "wb") as f:
        f.write(out + b"\0" * 1024)
    listed = run("bsdtar", "-tf", os.path.join(OUT, "odd.tar"), ok=(0, 1)).decode().split()
    for name in (b"first.txt", b"middle.txt", b"last.txt"):
        if name.decode() not in listed:
            sys.exit("odd.tar: bsdtar does not list %s" % name.decode())


def lzma_zip():
    """lzma.zip: zip's LZMA method (14) for every entry, two of them empty, as Python writes it."""
    path = os.path.join(OUT, "lzma.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_LZMA) as z:
        for i, name in enumerate(("empty.txt", "one.txt", "empty2.txt")):
            info = zipfile.ZipInfo(name, time.gmtime(BASE_TIME + 60 * i)[:6])
            info.compress_type = zipfile.ZIP_LZMA
            z.writestr(info, b"" if name.startswith("empty") else b"one line\n" * 100)
    with zipfile.ZipFile(path) as z:
        if [i.compress_type for i in z.infolist()] != [zipfile.ZIP_LZMA] * 3:
            sys.exit("lzma.zip: an entry is not LZMA")
    record("lzma.zip", times=False, cross=lambda p, o: run("7z", "x", "-bd", "-y", "-o" + o, p))


def looping_rar5():
    """libarchive's rar5 sample whose solid directory entry declares data (an endless header loop
    in libarchive 3.6.2), and the same file with byte 100 changed, which loops the same way."""
    name = "test_read_format_rar5_bad_window_sz_in_mltarc_file.rar"
    uudecode(name)
    data = bytearray(open(os.path.join(OUT, name), "rb").read())
    data[100] ^= 0x80
    with open(os.path.join(OUT, "mutant-" + name), "wb") as f:
        f.write(data)


def damaged(name, cut=None, flip=None):
    data = bytearray(open(os.path.join(OUT, name), "rb").read())
    if cut:
        data = data[:cut if cut > 0 else len(data) + cut]
    if flip:
        for k in range(flip[0], flip[0] + flip[1]):
            data[k] ^= 0x5A
    base, ext = name.split(".", 1)
    out = "damaged-%s-%s.%s" % (base, "cut" if cut else "flip", ext)
    with open(os.path.join(OUT, out), "wb") as f:
        f.write(data)


def rar_entries(data):
    """(header ordinal, data offset, packed size, method) of each file header of a rar (v4)."""
    at, out = data.find(b"Rar!\x1a\x07\x00") + 7, []
    while at + 7 <= len(data):
        _, kind, flags, size = struct.unpack_from("<HBHH", data, at)
        extra = struct.unpack_from("<I", data, at + 7)[0] if flags & 0x8000 else 0
        if kind == 0x74:
            out.append((len(out), at + size, extra, data[at + 25]))
        if size < 7:
            break
        at += size + extra
    return out


def flipped(base, name, at, check):
    """name: base (a decoded sample) with the data byte at changed, which its reader must catch.
    check(path) must fail on the original's bytes and pass on the mutant's to show that the
    byte lies in the entry's data and not in a header: bsdtar's output of the entry changes."""
    data = bytearray(open(os.path.join(OUT, base), "rb").read())
    data[at] ^= 0x01
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
    if not check(os.path.join(OUT, base), os.path.join(OUT, name)):
        sys.exit("%s: the changed byte is not in the entry's data" % name)


def flipped_entries():
    """Archives with one data byte changed, whose entry's own checksum (rar, rar5) or whose
    block's (cab) no longer matches: a stored and a compressed rar entry, a stored rar5 entry,
    and a cab entry that ends inside its uncompressed block. bsdtar 3.6.2 extracts the stored
    ones with success."""
    def differs(entry):
        read = lambda p: subprocess.run(["bsdtar", "-xOf", p, entry], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL).stdout
        return lambda a, b: read(a) != read(b)
    for sample in ("test_read_format_rar.rar", "test_read_format_rar_compress_normal.rar",
                   "test_read_format_rar5_stored.rar", "test_read_format_cab_1.cab"):
        if not os.path.exists(os.path.join(OUT, sample)):
            uudecode(sample)
    rar = open(os.path.join(OUT, "test_read_format_rar.rar"), "rb").read()
    ordinal, at, size, method = rar_entries(rar)[0]  # test.txt, stored (0x30)
    assert ordinal == 0 and method == 0x30, "test_read_format_rar.rar changed"
    flipped("test_read_format_rar.rar", "flipped-stored.rar", at + 3, differs("test.txt"))
    rar = open(os.path.join(OUT, "test_read_format_rar_compress_normal.rar"), "rb").read()
    ordinal, at, size, method = rar_entries(rar)[0]  # LibarchiveAddingTest.html, normal (0x33)
    assert ordinal == 0 and method == 0x33, "test_read_format_rar_compress_normal.rar changed"
    flipped("test_read_format_rar_compress_normal.rar", "flipped-compressed.rar", at + size - 20,
            differs("LibarchiveAddingTest.html"))
    rar5 = open(os.path.join(OUT, "test_read_format_rar5_stored.rar"), "rb").read()
    at = rar5.find(b"hello libarchive")  # helloworld.txt, the one entry, stored
    flipped("test_read_format_rar5_stored.rar", "flipped-stored-rar5.rar", at + 6,
            differs("helloworld.txt"))
    cab = open(os.path.join(OUT, "test_read_format_cab_1.cab"), "rb").read()
    at = cab.find(b"file 1 contents")  # dir1/file1, 60 bytes at the start of a 138-byte block
    flipped("test_read_format_cab_1.cab", "flipped-stored-block.cab", at + 2, differs("dir1/file1"))
    # The same cab cut 20 bytes into dir2/file2: dir1/file1 is whole, its block cannot be checked.
    with open(os.path.join(OUT, "cut-stored-block.cab"), "wb") as f:
        f.write(cab[:at - 26 + 60 + 20])


WIDE_NAME = "\u4e2d\u6587\u00fc\U0001F600"  # held by neither code page 1252 nor 932
WIDE_FILES = [  # archive name, bytes; folders end in "/"
    (WIDE_NAME + ".txt", "\u4e2d\u6587 text at the top\n".encode()),
    (WIDE_NAME + "/", None),
    (WIDE_NAME + "/" + WIDE_NAME + ".txt", b"in a folder of the same name\n"),
]


def wide_archives():
    """unicode.7z and unicode.zip (UTF-8 names flagged) from a UTF-8 source tree."""
    src = os.path.join(OUT, "usrc")
    for name, data in WIDE_FILES:
        path = os.path.join(src, name)
        if data is None:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    names = [n.rstrip("/") for n, _ in WIDE_FILES]
    run("7z", "a", "-bd", "-t7z", os.path.join(OUT, "unicode.7z"), *names, cwd=src)
    run("7z", "a", "-bd", "-tzip", "-mcu=on", os.path.join(OUT, "unicode.zip"), *names, cwd=src)
    for archive in ("unicode.7z", "unicode.zip"):  # the names must have gone in as they are
        listed = run("7z", "l", "-ba", "-slt", os.path.join(OUT, archive)).decode("utf-8")
        for name in names:
            if "Path = " + name + "\n" not in listed:
                sys.exit("%s: %s is missing" % (archive, name))


def unicode_field(raw, name):
    """Info-ZIP's Unicode Path extra field (0x7075): version 1, the CRC-32 of the stored name."""
    data = struct.pack("<BI", 1, zlib.crc32(raw)) + name.encode("utf-8")
    return struct.pack("<HH", 0x7075, len(data)) + data


NAMES_ZIP = [  # stored name bytes, general purpose flags, system made on, extra field
    # Info-ZIP's zip on Linux or macOS: UTF-8 without the flag, a folder entry before its file.
    ("\u5199\u771f/".encode(), 0, 3, b""),
    ("\u5199\u771f/\u590f\u306e\u6d77.bmp".encode(), 0, 3, b""),
    # Python's zipfile: UTF-8 with the flag (bit 11).
    ("\u65e5\u672c\u8a9e.txt".encode(), 0x800, 3, b""),
    # Japanese Windows: code page 932 without the flag, trail bytes 0x5C in both parts.
    ("\u8868\u8a08\u7b97/\u30bd\u30d5\u30c8.txt".encode("cp932"), 0, 0, b""),
    ("\u8868.txt".encode("cp932"), 0, 0, b""),  # no "/": libarchive turns "\\" into "/"
    # An OEM code page with the Unicode Path field: cp437 (not code page 932 text), and cp850
    # whose bytes are code page 932 text of other characters.
    ("caf\u00e9.txt".encode("cp437"), 0, 0, unicode_field("caf\u00e9.txt".encode("cp437"), "caf\u00e9.txt")),
    ("a\u00fc\u00ef.txt".encode("cp850"), 0, 0, unicode_field("a\u00fc\u00ef.txt".encode("cp850"), "a\u00fc\u00ef.txt")),
    (b"plain.txt", 0, 3, b""),
    # Names that code page 1252 shows alike ("_.txt", as the cp932 name above), and a file that
    # has one of their substitutes as its own name.
    ("\u6708.txt".encode(), 0x800, 3, b""),
    (b"_~2.txt", 0, 3, b""),
    ("\u706b.txt".encode(), 0x800, 3, b""),
]


def names_zip():
    """names.zip: names as the writers of each system store them; every file holds "entry N\n"."""
    body, central = b"", b""
    for i, (name, flags, system, extra) in enumerate(NAMES_ZIP):
        data = b"" if name.endswith(b"/") else b"entry %d\n" % i
        crc = zlib.crc32(data)
        made = system << 8 | 20
        attributes = (0o40755 << 16 | 0x10) if name.endswith(b"/") else 0o100644 << 16
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 0, 0, 0x21, crc, len(data),
                            len(data), len(name), len(extra)) + name + extra + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made, 20, flags, 0, 0, 0x21, crc,
                               len(data), len(data), len(name), len(extra), 0, 0, 0, attributes,
                               offset) + name + extra
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(NAMES_ZIP), len(NAMES_ZIP),
                      len(central), len(body), 0)
    with open(os.path.join(OUT, "names.zip"), "wb") as f:
        f.write(body + central + end)
    with zipfile.ZipFile(os.path.join(OUT, "names.zip")) as z:  # a zip that others read
        if z.testzip() is not None:
            sys.exit("names.zip: an entry does not read back")
    # folders.zip: nothing but an empty folder of a Japanese name, whose listing is empty.
    with zipfile.ZipFile(os.path.join(OUT, "folders.zip"), "w") as z:
        z.writestr(zipfile.ZipInfo("\u5199\u771f/"), b"")


LOCKED = ["readme.txt", "docs/guide.txt", "big.bin"]  # the entries of every locked-*.zip


def locked_archives():
    """Zips whose entries ARC00AM asks a password for, written by bsdtar's libarchive with its
    passphrase in the bytes given: traditional PKWARE and WinZip AES-256 under "letmein", AES
    under "p\u00e4ss" in UTF-8, and traditional under "p\u00e4ss" in code page 1252's bytes,
    as a writer that takes the system code page stores it. The test compares each entry with
    src/."""
    for name, method, password in (
            ("locked-traditional.zip", "traditional", b"letmein"),
            ("locked-aes.zip", "aes256", b"letmein"),
            ("locked-utf8.zip", "aes256", "p\u00e4ss".encode()),
            ("locked-1252.zip", "traditional", "p\u00e4ss".encode("cp1252"))):
        run("bsdtar", "-cf", os.path.join(OUT, name), "--format", "zip", "--options",
            "zip:encryption=" + method, "--passphrase", password, *LOCKED, cwd=SRC)
        for entry in LOCKED:  # bsdtar reads them back with the password
            data = run("bsdtar", "-xOf", os.path.join(OUT, name), "--passphrase", password, entry)
            if data != dict(FILES)[entry]:
                sys.exit("%s: %s does not read back" % (name, entry))


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(SRC)
    write_sources()
    names = file_list()
    bsdtar = lambda out, *opts: run("bsdtar", "-cf", os.path.join(OUT, out), "-n", *opts, *names, cwd=SRC)
    bsdtar("sample.tar", "--format", "pax")
    bsdtar("sample.tar.xz", "--format", "pax", "-J")
    bsdtar("sample.tar.zst", "--format", "pax", "--zstd")
    bsdtar("sample.zip", "--format", "zip")
    run("7z", "a", "-bd", "-t7z", "-ms=on", "-mx=5", os.path.join(OUT, "sample.7z"), *names, cwd=SRC)
    gnu_tar = lambda path, out: run("tar", "-xf", path, "-C", out)
    seven = lambda path, out: run("7z", "x", "-bd", "-y", "-o" + out, path)
    record("sample.tar", cross=gnu_tar)
    record("sample.tar.xz", cross=gnu_tar)
    record("sample.tar.zst", cross=lambda p, o: run("sh", "-c", 'zstd -dc "$0" | tar -xf - -C "$1"', p, o))
    record("sample.zip", cross=seven)
    record("sample.7z", cross=seven)
    lhasa = lambda path, out: run("lhasa", "-xqw=" + out, path)
    for uu in ("test_read_format_lha_header2.lzh", "test_read_format_lha_filename_cp932.lzh",
               "test_read_format_rar.rar", "test_read_format_rar_unicode.rar",
               "test_read_format_rar5_multiple_files_solid.rar"):
        uudecode(uu)
        record(uu, times=False, cross=lhasa if uu.endswith(".lzh") and "cp932" not in uu else None)
    # Encrypted: data only (listed, not extracted), and headers too (not listed at all).
    run("7z", "a", "-bd", "-t7z", "-psecret", os.path.join(OUT, "secret.7z"), "readme.txt", cwd=SRC)
    run("7z", "a", "-bd", "-t7z", "-psecret", "-mhe=on", os.path.join(OUT, "hidden.7z"), "readme.txt", cwd=SRC)
    run("7z", "a", "-bd", "-tzip", "-psecret", os.path.join(OUT, "secret.zip"), "readme.txt", cwd=SRC)
    uudecode("test_read_format_rar_encryption_data.rar")
    locked_archives()
    # Bids only.
    run("bsdtar", "-cf", os.path.join(OUT, "sample.iso"), "--format", "iso9660", "readme.txt", cwd=SRC)
    hostile()
    wide_archives()
    named_archives()
    odd_tar()
    lzma_zip()
    names_zip()
    looping_rar5()
    flipped_entries()
    damaged("sample.7z", cut=-200)
    damaged("sample.tar.xz", flip=(len(open(os.path.join(OUT, "sample.tar.xz"), "rb").read()) // 2, 64))
    damaged("sample.zip", cut=len(open(os.path.join(OUT, "sample.zip"), "rb").read()) // 2)
    open(os.path.join(OUT, "stamp"), "w").close()


main()
