#!/usr/bin/env python3
"""zemuhost asks for a password at a console: run under a pseudo-terminal, which Wine gives the
program as its console, it prompts, reads the line typed without echoing it, asks again after a
wrong one, and an empty line skips the entry. The proxy's only member is ARC00AM; the archive is
arc_archives/locked-aes.zip (password "letmein").

    password_console.py SOURCE_ROOT BUILD_DIR
"""
import fcntl
import os
import pty
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time

ROOT, BUILD = sys.argv[1], sys.argv[2]
RUN = os.path.join(ROOT, "tools", "wine-run.sh")
WAIT = 60  # seconds a run may take before it counts as hung


def windows(path):
    return "Z:" + path.replace("/", "\\")


def at_console(viewer, args, answers):
    """Runs zemuhost in viewer under a pseudo-terminal, typing answers[i] after its i-th prompt.
    Returns (exit code, everything the terminal showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        # A terminal wide enough that no message is broken across lines.
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 1000, 0, 0))
        os.chdir(viewer)
        os.execv(RUN, [RUN, os.path.join(viewer, "zemuhost.exe")] + args)
    shown, typed, start = b"", 0, time.time()
    while time.time() - start < WAIT:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            continue
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        shown += data
        if shown.count(b"Password for") > typed and typed < len(answers):
            time.sleep(0.3)  # the console's mode is set after the prompt
            os.write(fd, answers[typed].encode() + b"\r")
            typed += 1
    else:
        os.kill(pid, 9)
        sys.exit("zemuhost did not end within %d s:\n%s" % (WAIT, shown.decode(errors="replace")))
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), shown.decode(errors="replace")


def main():
    failures = []
    with tempfile.TemporaryDirectory() as viewer:
        members = os.path.join(viewer, "members")
        os.mkdir(members)
        for name in ("ZEMU00AM.SPI", "zemuhost.exe"):
            shutil.copy(os.path.join(BUILD, name), viewer)
        shutil.copy(os.path.join(BUILD, "ARC00AM.SPI"), members)
        shutil.copy(os.path.join(BUILD, "arc_archives", "locked-aes.zip"), viewer)
        setup = subprocess.run([RUN, os.path.join(viewer, "zemuhost.exe"), "setup", windows(members)],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        if setup.returncode != 0:
            sys.exit("setup failed: %s" % setup.stdout.decode(errors="replace"))
        expected = open(os.path.join(BUILD, "arc_archives", "src", "readme.txt"), "rb").read()
        # row, answers typed, exit code, texts shown, file written
        cases = [
            ("a wrong password, then the right one", ["letmeout", "letmein"], 0,
             ["Password for locked-aes.zip", "Wrong password. Password for locked-aes.zip",
              "1 file extracted to"], True),
            ("an empty line skips the entry", [""], 5,
             ["Password for locked-aes.zip", "the entry is encrypted and no password was given"],
             False),
        ]
        for i, (row, answers, code, texts, written) in enumerate(cases):
            out = os.path.join(viewer, "out%d" % i)
            got, shown = at_console(viewer, ["extract", "locked-aes.zip", windows(out), "readme.txt"],
                                    answers)
            where = "%s:\n%s" % (row, shown)
            if got != code:
                failures.append("exit code %d, not %d: %s" % (got, code, where))
            for text in texts:
                if text not in shown:
                    failures.append("%r not shown: %s" % (text, where))
            for answer in answers:
                if answer and answer in shown:
                    failures.append("the typed %r was echoed: %s" % (answer, where))
            path = os.path.join(out, "readme.txt")
            if written and (not os.path.exists(path) or open(path, "rb").read() != expected):
                failures.append("readme.txt not extracted exactly: %s" % where)
            if not written and os.path.exists(path):
                failures.append("readme.txt written: %s" % where)
    for f in failures:
        print(f)
    if failures:
        sys.exit(1)
    print("zemuhost asked at the console without echo")


main()
