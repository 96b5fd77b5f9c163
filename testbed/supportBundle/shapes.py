"""Shapes in which an upload script may print the password or a document
holding it, and their inverses, by Python's own encoders and decoders.

Imported by upload.py ("shapes" behaviour), which prints each shape between
a "shape NAME begin" and a "shape NAME end" line on both streams.

Run as: shapes.py check PASSWORD_HEX NAME... < RECORDS, where RECORDS are log
records, each as the hex of its bytes, one a line. For every shape, each
record's text between its two marker lines is decoded in every way its
shape allows: no 4-byte piece of the password (as UTF-8, or as it stands in
the upload document) that the text does not hold as it stands may be in
any of them, nor a piece of 8 in the text as
it stands or with its line breaks taken out (plain text is held to pieces
of 8); and the marker lines must be there in the records of both streams
(the words around a run stay). Prints what is wrong and exits 1; exits 0
when nothing is.
"""
import ast
import base64
import binascii
import json
import quopri
import re
import subprocess
import sys
import urllib.parse


def run(argv, data):
    return subprocess.run(argv, input=data, stdout=subprocess.PIPE, check=True).stdout.decode("latin-1")


def shapes(password, document):
    raw = password.encode("utf-8")
    doc = document.encode("utf-8")
    b64url = base64.urlsafe_b64encode(raw).decode()
    split = "\n".join(password[i:i + 3] for i in range(0, len(password), 3))
    return [
        ("hex-blank", " ".join("%02x" % b for b in raw)),
        ("hex-colon", ":".join("%02X" % b for b in raw)),
        ("hex-0x", " ".join("0x%02x" % b for b in raw)),
        ("hex-list", str([hex(b) for b in raw])),
        ("escaped-x", "".join("\\x%02x" % b for b in raw)),
        ("percent", "".join("%%%02X" % b for b in raw)),
        ("escaped-u", "".join("\\u%04x" % ord(c) for c in password)),
        ("base64-document", base64.encodebytes(doc).decode().rstrip("\n")),
        ("base64url", "\n".join(b64url[i:i + 8] for i in range(0, len(b64url), 8))),
        ("repr", repr(password)),
        ("json", json.dumps(password)),
        ("xxd", run(["/usr/bin/xxd"], doc).rstrip("\n")),
        ("od-x", run(["/usr/bin/od", "-x"], raw).rstrip("\n")),
        ("hexdump-C", run(["/usr/bin/hexdump", "-C"], doc).rstrip("\n")),
        ("quoted-printable", quopri.encodestring(doc).decode("latin-1").rstrip("\n")),
        ("split-lines", split),
    ]


def hex_ways(text, swap=False):
    ways = []
    for line in text.split("\n"):
        digits = re.sub(r"0[xX]|\\x|[^0-9a-fA-F]", "", line)
        for shift in (0, 1):
            d = digits[shift:]
            b = binascii.unhexlify(d[: len(d) // 2 * 2])
            if swap:
                b = b"".join(b[i:i + 2][::-1] for i in range(0, len(b), 2))
            ways.append(b)
    return ways


def per_token_hex(text):
    return [bytes(int(t, 16) & 0xFF for t in re.findall(r"0x([0-9a-fA-F]+)", text))]


def base64_ways(text):
    chars = re.sub(r"[^A-Za-z0-9+/_-]", "", text)
    ways = []
    for shift in range(4):
        c = chars[shift:]
        c = c[: len(c) // 4 * 4]
        ways.append(base64.b64decode(c.replace("-", "+").replace("_", "/")))
    return ways


def literal(text):
    try:
        v = ast.literal_eval(text.strip())
        if isinstance(v, str):
            return [v.encode("utf-8", "surrogatepass")]
    except (ValueError, SyntaxError):
        pass
    return []


def json_ways(text):
    try:
        v = json.loads(text.strip())
        if isinstance(v, str):
            return [v.encode("utf-8", "surrogatepass")]
    except ValueError:
        pass
    return []


def unicode_escapes(text):
    try:
        return [text.encode("latin-1", "replace").decode("unicode_escape").encode("utf-8", "surrogatepass")]
    except UnicodeDecodeError:
        return []


def decodings(name, text):
    b = text.encode("utf-8", "surrogateescape")
    ways = []
    if name.startswith("hex") or name in ("escaped-x", "xxd", "od-x", "percent"):
        ways += hex_ways(text)
    if name == "od-x":
        ways += hex_ways(text, swap=True)
    if name == "hex-list":
        ways += per_token_hex(text)
    if name.startswith("base64"):
        ways += base64_ways(text)
    if name == "repr":
        ways += literal(text) + unicode_escapes(text)
    if name == "json":
        ways += json_ways(text)
    if name == "escaped-u":
        ways += unicode_escapes(text)
    if name == "percent":
        ways.append(urllib.parse.unquote_to_bytes(text))
    if name == "quoted-printable":
        ways.append(quopri.decodestring(b))
    return ways


def check(password_hex, names, records):
    raw = bytes.fromhex(password_hex)
    password = raw.decode("utf-8")
    spelt = json.dumps(password, ensure_ascii=False)[1:-1].encode("utf-8")
    pieces = {w[i:i + 4] for w in (raw, spelt) for i in range(len(w) - 3)} or {raw}
    plain = {w[i:i + 8] for w in (raw, spelt) for i in range(len(w) - 7)} or {raw}
    wrong = []
    for name in names:
        begin, end = "shape %s begin\n" % name, "\nshape %s end" % name
        seen = 0
        for r in records:
            at = r.find(begin)
            while at >= 0:
                stop = r.find(end, at)
                if stop < 0:
                    break
                seen += 1
                text = r[at + len(begin):stop]
                for way in (text, text.replace("\n", "")):
                    for p in plain:
                        if p in way.encode("utf-8", "surrogateescape"):
                            wrong.append("%s: piece %r stands in %r" % (name, p, text[:200]))
                as_is = text.encode("utf-8", "surrogateescape")
                for way in decodings(name, text):
                    for p in pieces:
                        # Plain text is held to pieces of 8 (above).
                        if p in way and p not in as_is:
                            wrong.append("%s: piece %r decodes from %r" % (name, p, text[:200]))
                at = r.find(begin, stop)
        if seen < 2:
            wrong.append("%s: its marker lines are in %d places, not on both streams" % (name, seen))
    for w in sorted(set(wrong)):
        print(w)
    return 1 if wrong else 0


def main():
    if len(sys.argv) < 4 or sys.argv[1] != "check":
        sys.stderr.write("usage: shapes.py check PASSWORD_HEX NAME... < RECORDS\n")
        return 2
    records = [bytes.fromhex(line.strip()).decode("utf-8", "surrogateescape") for line in sys.stdin]
    return check(sys.argv[2], sys.argv[3:], records)


if __name__ == "__main__":
    sys.exit(main())
