#!/usr/bin/env python3
"""The Japanese user guide is kept in step with the English one, and its plain text for the
release loses nothing when its lines are broken.

Both guides are read as pandoc reads them for the release. In step means: the same chapters and
sections in the same order, the same tables with the same number of rows, the same steps and
list items, and the same literal texts (file names, keys, commands and messages, which the
Japanese guide quotes in English): a section, a row or a name added to one guide and not to the
other fails here. The plain text is made as tools/demo.sh makes it; its lines must fit the width
and hold every character of pandoc's unbroken text.

    guides_in_step.py SOURCE_ROOT
"""
import json
import re
import subprocess
import sys
import unicodedata

WIDTH = 76


def ast(path):
    out = subprocess.run(["pandoc", "-f", "markdown-smart", "-t", "json", path], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def walk(node, seen):
    """Collects the outline of a document: headings by level, tables by rows, lists by items,
    and every literal text (inline code and code blocks)."""
    if isinstance(node, dict):
        kind = node.get("t")
        c = node.get("c")
        if kind == "Header":
            seen["outline"].append("h%d" % c[0])
        elif kind == "Table":
            bodies = c[4]
            rows = sum(len(body[3]) for body in bodies)
            seen["outline"].append("table %d rows" % rows)
        elif kind in ("BulletList", "OrderedList"):
            items = c if kind == "BulletList" else c[1]
            seen["outline"].append("%s %d items" % (kind, len(items)))
        elif kind == "Code":
            seen["literals"].add(c[1])
        elif kind == "CodeBlock":
            seen["literals"].add(c[1])
        for value in node.values():
            walk(value, seen)
    elif isinstance(node, list):
        for value in node:
            walk(value, seen)


def outline(path):
    seen = {"outline": [], "literals": set()}
    walk(ast(path)["blocks"], seen)
    return seen


def width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def main():
    root = sys.argv[1]
    english = outline(root + "/docs/userguide.md")
    japanese = outline(root + "/docs/userguide.ja.md")
    failures = []

    if english["outline"] != japanese["outline"]:
        for i, (a, b) in enumerate(zip(english["outline"], japanese["outline"])):
            if a != b:
                failures.append("outline differs at block %d: English %s, Japanese %s" % (i, a, b))
                break
        else:
            failures.append("outline lengths differ: English %d, Japanese %d" %
                            (len(english["outline"]), len(japanese["outline"])))
    for literal in sorted(english["literals"] - japanese["literals"]):
        failures.append("only in the English guide: `%s`" % literal)
    for literal in sorted(japanese["literals"] - english["literals"]):
        failures.append("only in the Japanese guide: `%s`" % literal)

    guide = root + "/docs/userguide.ja.md"
    whole = subprocess.run(
        ["pandoc", "-f", "markdown-smart", "-s", "-t", "plain", "--wrap=none",
         "--lua-filter", root + "/tools/guide-plain.lua",
         "--lua-filter", root + "/tools/guide-plain-ja.lua", guide],
        check=True, capture_output=True, text=True).stdout
    broken = subprocess.run([sys.executable, root + "/tools/guide-wrap.py", str(WIDTH)],
                            input=whole, check=True, capture_output=True, text=True).stdout
    if "".join(whole.split()) != "".join(broken.split()):
        failures.append("breaking the lines of the Japanese plain text changed its characters")
    # One character that may not open a line may hang past the width.
    wide = [(number, line) for number, line in enumerate(broken.split("\n"), 1)
            if width(line) > WIDTH + 2]
    for number, line in wide[:5]:
        failures.append("line %d of the Japanese plain text is %d columns wide: %s" %
                        (number, width(line), line))
    if len(wide) > 5:
        failures.append("... and %d more lines wider than %d columns" % (len(wide) - 5, WIDTH))
    if re.search(r"-{10,}", broken):
        failures.append("the Japanese plain text still holds a table")

    for failure in failures:
        print(failure)
    if not failures:
        print("the guides are in step; the Japanese plain text keeps every character")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
