#!/usr/bin/env python3
"""Breaks the lines of a plain-text guide in Japanese, which pandoc leaves whole (it breaks only
at spaces), to a width in display columns: a full-width character takes two. A line may break
between any two Japanese characters and at spaces, never inside a run of Latin letters or digits
(a file name, a key); punctuation that may not open a line (、。）」 and the like) stays at the end
of the line before, and an opening bracket never ends a line. A continued line keeps the indent
of its paragraph, or of the text after a list marker. Standard input to standard output.

    guide-wrap.py [WIDTH]      (76 when not given)
"""
import re
import sys
import unicodedata

NO_START = set("、。，．・：；？！）」』】〕］｝〉》ー～ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶ"
               ",.:;?!)]}%")
NO_END = set("（「『【〔［｛〈《([{")
LIST_MARKER = re.compile(r"^( *)(-   |\d+\.  +)")


def width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def tokens(text):
    """Pieces a line may break between: a run of non-space characters that are not wide, a
    single wide character, or a run of spaces."""
    return re.findall(r" +|[^\s\u1100-\u115f\u2e80-\ua4cf\uac00-\ud7a3\uf900-\ufaff\ufe30-\ufe4f"
                      r"\uff00-\uff60\uffe0-\uffe6]+|\S", text)


def wrap(line, limit):
    if width(line) <= limit:
        return [line]
    marker = LIST_MARKER.match(line)
    indent = len(marker.group(0)) if marker else len(line) - len(line.lstrip(" "))
    out, current = [], ""
    for piece in tokens(line):
        if current.strip() and width(current) + width(piece) > limit:
            if piece.isspace():
                out.append(current.rstrip())
                current = " " * indent
                continue
            if piece in NO_START:
                current += piece  # hangs past the width by one character
                continue
            carried = ""
            while current and current[-1] in NO_END:
                carried = current[-1] + carried
                current = current[:-1]
            out.append(current.rstrip())
            current = " " * indent + carried
        if current.strip() == "" and piece.isspace() and out:
            continue
        current += piece
    if current.strip():
        out.append(current.rstrip())
    return out


def main():
    limit = int(sys.argv[1]) if len(sys.argv) > 1 else 76
    text = sys.stdin.read()
    if text.endswith("\n"):
        text = text[:-1]
    for line in text.split("\n"):
        for part in wrap(line, limit):
            sys.stdout.write(part + "\n")


if __name__ == "__main__":
    main()
