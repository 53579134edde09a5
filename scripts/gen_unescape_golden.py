#!/usr/bin/env python3
"""Writes app/tests/data/unescape_golden.txt: inputs for htmlUnescape and what
Python's html.unescape makes of them, so the test needs no Python.

One case per line: the input and the expected output in hex, separated by a
space (inputs hold line feeds and bytes that are not UTF-8). Bytes that are
not UTF-8 go through as they are (surrogateescape on both sides).

One deliberate difference from Python 3.11: it drops numeric references to
C0/C1 controls and noncharacters (&#1;, &#xFFFE;, ...), while the HTML
standard keeps those code points (they are parse errors, not removals). The
program follows the standard, so the expected outputs are made with that
removal list emptied.

Run from the repository root: python3 scripts/gen_unescape_golden.py
"""
import html
import html.entities
import pathlib
import random

OUT = pathlib.Path(__file__).resolve().parent.parent / "app" / "tests" / "data" / "unescape_golden.txt"

html._invalid_codepoints = set()


def fixed_cases():
    cases = [
        "", "plain", "&", "&&", "&;", "& amp;", "&#", "&#;", "&#x", "&#x;", "&#X;", "&#xg;", "&#a",
        # longest-prefix rule for the legacy names without ';'
        "&notit;", "&notin", "&notin;", "&not", "&noti", "&amp", "&ampx", "&ampx;", "&amp;x", "&AMP", "&AMPx",
        "&copy2024", "&copyx;", "&ltfoo", "&lt;foo", "&ltcir;", "&ltcir", "&gt=", "&nbsp", "&nbspx", "&uuml",
        "&uumlaut;", "&amp;amp;", "&amp;&amp;", "&&amp;", "&am", "&a", "&ab;", "&abc", "&xyz;",
        "&CounterClockwiseContourIntegral;", "&CounterClockwiseContourIntegral",
        "&CounterClockwiseContourIntegralx;", "&" + "a" * 40 + ";", "&amp" + "b" * 40 + ";",
        "&not" + "c" * 31 + ";", "&AEligx", "&szlig;ss", "&NotEqualTilde;", "&nvlt;", "&bne;", "&fjlig;",
        # the name ends at these characters
        "&amp\tx", "&amp\nx", "&amp\fx", "&amp x", "&amp<x", "&amp&amp", "&amp#x", "&amp;;",
        "&amp\rx", "&amp\vx", "&gt\r;",
        # numeric references
        "&#65;", "&#65", "&#65x", "&#065;", "&#x41;", "&#X41;", "&#x41", "&#x41g", "&#x0041;", "&#0;", "&#x0;",
        "&#00000000000000000000000065;", "&#13;", "&#x0d;", "&#10;", "&#9;", "&#1;", "&#11;", "&#127;",
        "&#xD7FF;", "&#xD800;", "&#xDBFF;", "&#xDC00;", "&#xDFFF;", "&#xE000;", "&#xFFFD;", "&#xFFFE;",
        "&#xFFFF;", "&#xFDD0;", "&#xFDEF;", "&#x1FFFE;", "&#x10FFFF;", "&#x110000;", "&#1114111;",
        "&#1114112;", "&#99999999999999999999999999;", "&#xFFFFFFFFFFFFFFFFFFFFFFFF;", "&#x1F600;",
        "&#128512;", "&#8216;&#8217;&#8220;&#8221;", "&#x;&#65;",
        # mixed text
        "fish &amp; chips", "5 &gt; 3", "a&lt;b&gt;c", "&lt;script&gt;", "Tom&nbsp;&amp;&nbsp;Jerry",
        "&quot;hi&quot; &apos;x&apos;", "caf&eacute; cr&egrave;me br&ucirc;l&eacute;e", "&euro;100",
        "x&y=1&z=2", "&amp;lt;", "\u00e9&amp;\u00e9", "\u65e5&#26412;\u8a9e",
    ]
    # every C1 number, decimal and hex
    for n in range(0x7F, 0xA1):
        cases.append(f"&#{n};")
        cases.append(f"&#x{n:x}")
    return [c.encode() for c in cases]


def bytes_cases():
    # not UTF-8: passes through, around and inside references
    return [b"\xff", b"a\xffb&amp;\xfe", b"&amp\xff", b"&\xff;", b"&am\xffp;", b"&#65\xff", b"\xc3&amp;",
            b"&\xe2\x82;", b"\xed\xa0\x80&lt;"]


def name_cases():
    out = []
    for name in sorted(html.entities.html5, key=lambda n: n.encode()):
        out.append(f"<&{name}>".encode())
        out.append(f"&{name}x;".encode())
        if not name.endswith(";"):
            out.append(f"&{name};".encode())
    return out


def random_cases(rng):
    pieces = ["&", "#", "x", "X", ";", "amp", "lt", "not", "in", "it", "copy", "1", "6", "9", "0", "f",
              "a", "Z", " ", "\n", "\t", "<", "\u00e9", "\u2603", "\U0001F600", "nbsp", "&#", "&#x"]
    out = []
    for _ in range(2000):
        n = rng.randint(1, 12)
        out.append("".join(rng.choice(pieces) for _ in range(n)).encode())
    return out


def main() -> None:
    rng = random.Random(20261221)
    cases = fixed_cases() + bytes_cases() + name_cases() + random_cases(rng)
    seen = set()
    lines = []
    for c in cases:
        if c in seen:
            continue
        seen.add(c)
        got = html.unescape(c.decode("utf-8", "surrogateescape")).encode("utf-8", "surrogateescape")
        lines.append(f"{c.hex()} {got.hex()}")
    OUT.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
