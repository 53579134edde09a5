#!/usr/bin/env python3
"""Writes shell_quote.golden: each line is "<input hex> <output hex>", the
output being what Python's shlex.quote gives for the input bytes (read as
UTF-8 with surrogateescape, so invalid bytes pass through unchanged and count
as characters that need quoting). The test compares shellQuote with it, so it
needs no Python when it runs. Run from the repository root:

    python3 app/tests/io/shell_quote_golden.py > app/tests/data/shell_quote.golden
"""
import shlex
import sys

corpus = [
    b"", b"a", b"abc", b"ABCxyz019", b"_@%+=:,./-", b"-", b"--", b"-rf", b"%what", b"%who%event",
    b"a b", b" ", b"\t", b"\n", b"a\nb", b"\r\n", b"'", b"''", b"it's", b"'a'b'", b"\"", b"a\"b",
    b"$", b"$(id)", b"`id`", b"${HOME}", b"$HOME", b"\\", b"a\\nb", b"!", b"!!", b"#", b"#x", b"~",
    b"~user", b"*", b"?", b"[a]", b"{a,b}", b"a;b", b"a&b", b"a|b", b"a>b", b"<", b"(", b")", b"^",
    b"a=b", b"x=1 y=2", b"\x00", b"a\x00b", b"\x01\x7f", b"\x1b[31m", b"\xc3\xa9", b"J\xc3\xbcrgen",
    b"\xff", b"\xfe\xff", b"\xc3", b"\xed\xa0\x80", b"\xe2\x80\xae", b"\xef\xbb\xbf", b"\xf0\x9f\x98\x80",
    b"<b>hi</b>", b"<a href='x'>y</a>", b"&amp;", b"Root", b"[Root]", b"me", b"Server", b"connection error",
    b"no tx while disconnected", b"100%", b"a/b/c.d", b"1.2.3", b"@", b"+", b"=", b":", b",", b".", b"/",
    b"%", b"'$(rm -rf ~)'", b"'; echo pwned; '", b"\"$(id)\"", b"a'\"'\"'b",
]
# Every single byte, so no character class is missed.
corpus += [bytes([b]) for b in range(256)]

out = sys.stdout.buffer
for raw in corpus:
    text = raw.decode("utf-8", "surrogateescape")
    quoted = shlex.quote(text).encode("utf-8", "surrogateescape")
    out.write(raw.hex().encode() + b" " + quoted.hex().encode() + b"\n")
