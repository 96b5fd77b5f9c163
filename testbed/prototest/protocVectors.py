#!/usr/bin/env python3
"""Checks the wire-vector tables with protoc itself, against the .proto text.

usage: protocVectors.py PROTOC IMPORT_ROOTS(colon-separated) PROTO_FILES(colon-separated) VECTOR_FILE...

Encode rows (type | text | hex): protoc --encode of the text gives the bytes.
Decode rows (type | <hex in | hex out): protoc --decode reads both byte
strings to the same text, and where that text has no unknown fields,
encoding it again gives the bytes out.
"""
import re
import subprocess
import sys


def run(protoc, roots, files, mode, typ, data):
    args = [protoc] + ["-I" + r for r in roots] + ["--%s=%s" % (mode, typ)] + files
    res = subprocess.run(args, input=data, capture_output=True)
    if res.returncode != 0:
        raise RuntimeError(res.stderr.decode(errors="replace").strip())
    return res.stdout


def main():
    protoc, roots, files = sys.argv[1], sys.argv[2].split(":"), sys.argv[3].split(":")
    passed = failed = 0
    for path in sys.argv[4:]:
        for no, line in enumerate(open(path), 1):
            if not line.strip() or line.strip().startswith("#"):
                continue
            where = "%s:%d" % (path, no)
            first, last = line.find(" | "), line.rfind(" | ")
            typ = line[:first].strip()
            middle = line[first + 3:last].strip()
            out = bytes.fromhex(line[last + 3:].strip())
            try:
                if middle.startswith("<"):
                    inp = bytes.fromhex(middle[1:])
                    text_in = run(protoc, roots, files, "decode", typ, inp)
                    text_out = run(protoc, roots, files, "decode", typ, out)
                    ok = text_in == text_out
                    if ok and not re.search(rb"^\s*\d+\s*[:{]", text_in, re.M):
                        ok = run(protoc, roots, files, "encode", typ, text_in) == out
                else:
                    ok = run(protoc, roots, files, "encode", typ, middle.encode()) == out
            except RuntimeError as e:
                print("%s: protoc failed: %s" % (where, e))
                ok = False
            if ok:
                passed += 1
            else:
                failed += 1
                print("%s: protoc disagrees with the vector" % where)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
