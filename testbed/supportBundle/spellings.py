"""Spellings of a password, shared by the support bundle script stand-ins
and the check that none of them leaves the client.

As a module: spell(password, user) gives (name, bytes) for each spelling of
the password, and of the "Authorization: Basic" header of user name and
password, made with the real xxd, od, hexdump, base32 and iconv and with
Python's encoders.

As a program: spellings.py PASSWORD_FILE USER PATH... scans every file
below each PATH for the password as it is, in the upload document's JSON
spelling, in every spelling of spell(), and for every 8-byte piece of
each of those (the tools' own framing, which a different password of the
same length gets too, and pieces of fewer than 4 distinct bytes do not
count). Prints one line a hit and ends
with status 1 when there was one.
"""
import base64
import binascii
import json
import os
import subprocess
import sys

PIECE = 8


def tool(argv, data):
    return subprocess.run(argv, input=data, stdout=subprocess.PIPE, check=True).stdout


def spell(password, user):
    """(name, bytes) of each spelling of the password and of the header."""
    raw = password.encode("utf-8")
    utf16 = tool(["/usr/bin/iconv", "-f", "UTF-8", "-t", "UTF-16LE"], raw)
    b64 = base64.b64encode(raw).decode()
    header = b"Authorization: Basic " + base64.b64encode((user + ":" + password).encode("utf-8")) + b"\r\n"
    hexed = raw.hex()
    return [
        ("base32", tool(["/usr/bin/base32"], raw)),
        ("uuencode", binascii.b2a_uu(raw[:45])),
        ("od -b", tool(["/usr/bin/od", "-b"], raw)),
        ("od -c", tool(["/usr/bin/od", "-c"], raw)),
        ("decimal", ", ".join(str(c) for c in raw).encode()),
        ("xxd -b", tool(["/usr/bin/xxd", "-b"], raw)),
        ("utf-16 hex", tool(["/usr/bin/xxd", "-p"], utf16)),
        ("utf-16 base64", base64.b64encode(utf16)),
        ("utf-16 xxd", tool(["/usr/bin/xxd"], utf16)),
        ("perl hex", "".join("\\x{%02x}" % c for c in raw).encode()),
        ("html", "".join("&#%d;" % ord(c) for c in password).encode()),
        ("c array", ("char pw[] = {" + ", ".join("0x%02x" % c for c in raw) + "};").encode()),
        ("ascii85", base64.a85encode(raw)),
        ("base64 groups", " ".join(b64[i : i + 4] for i in range(0, len(b64), 4)).encode()),
        ("hex words", " ".join(hexed[i : i + 6] for i in range(0, len(hexed), 6)).encode()),
        ("header xxd", tool(["/usr/bin/xxd"], header)),
        ("header hexdump -C", tool(["/usr/bin/hexdump", "-C"], header)),
        ("header od -t x1z", tool(["/usr/bin/od", "-t", "x1z"], header)),
    ]


def printed(password, user):
    """The text a chatty script prints: every spelling under its name."""
    return b"".join(b"spelling " + name.encode() + b":\n" + text + b"\n" for name, text in spell(password, user))


def print_spelled(password, user, record):
    """Prints printed() on standard output and error, as a chatty script
    would, and writes what went to each to 'record' + "out" and "err"."""
    text = printed(password, user)
    for stream, name in ((sys.stdout, "out"), (sys.stderr, "err")):
        stream.flush()
        stream.buffer.write(text)
        stream.buffer.flush()
        with open(record + name, "wb") as f:
            f.write(text)


def every(password, user):
    raw = password.encode("utf-8")
    return [("raw", raw), ("json", json.dumps(password)[1:-1].encode()),
            ("json ascii", json.dumps(password, ensure_ascii=True)[1:-1].encode()),
            ("header", base64.b64encode((user + ":" + password).encode("utf-8")))] + spell(password, user)


def windows(text):
    if len(text) <= PIECE:
        return {text}
    return {text[i : i + PIECE] for i in range(len(text) - PIECE + 1)}


def targets(password, user):
    """(name, text) to look for: whole spellings and their pieces."""
    # A password of the same length, none of whose characters are in it:
    # what its spellings share with the real ones is framing.
    decoy = "".join(chr(0x4E00 + (ord(c) % 64)) if ord(c) > 0x7F else ("Z" if c != "Z" else "Y") for c in password)
    framing = set()
    for _, text in every(decoy, user):
        framing |= windows(text)
    found = {}
    for name, text in every(password, user):
        found.setdefault(text, name)
        for w in windows(text):
            # A piece of a few distinct bytes (the blanks around a column)
            # tells nothing of the password.
            if w not in framing and len(set(w)) >= PIECE // 2:
                found.setdefault(w, "piece of " + name)
    return found


def main():
    with open(sys.argv[1], "rb") as f:
        password = f.read().decode("utf-8")
    look = targets(password, sys.argv[2])
    hits = 0
    for top in sys.argv[3:]:
        for d, _, files in os.walk(top):
            for name in files:
                path = os.path.join(d, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                for text, what in look.items():
                    at = data.find(text)
                    if at >= 0:
                        hits += 1
                        print("%s at %d: %s %r" % (path, at, what, text))
    return 1 if hits else 0


if __name__ == "__main__":
    sys.exit(main())
