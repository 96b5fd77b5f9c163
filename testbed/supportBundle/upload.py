"""Recording stand-in of the support bundle upload script.

Run as: upload.py LOCAL_PATH, with the upload document (JSON) on standard
input.

Records its argument vector and standard input in upload.record.json beside
itself. With "file_server_info" it refuses an empty "ssh_fingerprint" (host
keys are checked here, not by the client), copies the archive to the
document's "uri" and prints "FS"; without it, copies the archive into
"delivered/" beside itself and prints "MANAGER". upload.behaviour.json
beside it, when present, can set "exit" and "stdout" and "stderr" (texts to
print instead), "echo" (true: print the document on both streams first, as
a chatty script would), "spell" (true: print the password on both streams
in the spellings Python gives it, in a URL, JSON, repr and shell forms and
the first half of it, base64 of it and of "user:password" (as an
Authorization: Basic header) and hex of both in either case, and list
those spellings, without what surrounds them, in upload.spellings.txt
beside itself, one a line: "whole" or "piece", a blank and the UTF-8 bytes
in hex), "sleep" (seconds to wait first), "children" (that many children
that sleep for an hour, started first; the pids of the script and of its
children go to upload.pids beside itself), "setsid" (true: those
children leave the group, each in a session of its own), "close" (true:
standard output and error are closed after that, as "exec >&- 2>&-"
does), "flood" (bytes of output to
print on standard output first) and "shapes" (names of shapes of
shapes.py beside itself: print the password, or the document, in each,
between its marker lines, on both streams).
"""
import base64
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
import urllib.parse

here = os.path.dirname(os.path.abspath(__file__))


def spell(password, user):
    """(line printed, the password's part of it, whole or a piece)."""
    quoted = urllib.parse.quote(password, safe="")
    lower = re.sub("%[0-9A-F]{2}", lambda m: m.group(0).lower(), quoted)
    plus = urllib.parse.quote_plus(password)
    ascii_json = json.dumps(password)
    slashed = ascii_json.replace("/", "\\/")
    utf8_json = json.dumps(password, ensure_ascii=False)
    half = password[: len(password) // 2]
    raw = password.encode("utf-8")
    basic = base64.b64encode((user + ":" + password).encode("utf-8")).decode()
    b64 = base64.b64encode(raw).decode()
    pair = (user + ":" + password).encode("utf-8")
    forms = [
        ("raw: " + password, password, "whole"),
        ("url: sftp://u:" + quoted + "@fs.example/in", quoted, "whole"),
        ("url lower: sftp://u:" + lower + "@fs.example/in", lower, "whole"),
        ("url plus: pw=" + plus + "&x=1", plus, "whole"),
        ("url path: " + urllib.parse.quote(password), urllib.parse.quote(password), "whole"),
        ("json: " + ascii_json, ascii_json[1:-1], "whole"),
        ("json slashes: " + slashed, slashed[1:-1], "whole"),
        ("json utf8: " + utf8_json, utf8_json[1:-1], "whole"),
        ("repr: " + repr(password), repr(password)[1:-1], "whole"),
        ("ascii: " + ascii(password), ascii(password)[1:-1], "whole"),
        ("shell: " + shlex.quote(password), shlex.quote(password), "whole"),
        ("prefix: " + half, half, "piece"),
        ("prefix url: " + urllib.parse.quote(half, safe=""), urllib.parse.quote(half, safe=""), "piece"),
        ("> Authorization: Basic " + basic, basic, "whole"),
        ("base64: " + b64, b64, "whole"),
        ("hex: " + raw.hex(), raw.hex(), "whole"),
        ("HEX: " + raw.hex().upper(), raw.hex().upper(), "whole"),
        ("pair hex: " + pair.hex(), pair.hex(), "whole"),
        ("pair HEX: " + pair.hex().upper(), pair.hex().upper(), "whole"),
    ]
    return forms


def main():
    try:
        with open(os.path.join(here, "upload.behaviour.json")) as f:
            b = json.load(f)
    except FileNotFoundError:
        b = {}
    document = sys.stdin.read()
    with open(os.path.join(here, "upload.record.json"), "w") as f:
        json.dump({"argv": [os.path.basename(sys.argv[0])] + sys.argv[1:], "stdin": document}, f)
    if b.get("children"):
        kids = [
            subprocess.Popen(["/bin/sleep", "3600"], start_new_session=b.get("setsid", False))
            for _ in range(b["children"])
        ]
        with open(os.path.join(here, "upload.pids"), "w") as f:
            f.write(" ".join(str(p) for p in [os.getpid()] + [k.pid for k in kids]))
    if b.get("close"):
        sys.stdout.flush()
        sys.stderr.flush()
        os.close(1)
        os.close(2)
    if b.get("flood"):
        left = b["flood"]
        chunk = (b"x" * 99 + b"\n") * 655
        while left > 0:
            n = min(left, len(chunk))
            sys.stdout.buffer.write(chunk[:n])
            left -= n
        sys.stdout.flush()
    time.sleep(b.get("sleep", 0))
    if b.get("echo"):
        sys.stdout.write(document)
        sys.stderr.write(document)
    if b.get("spell"):
        auth = json.loads(document)["file_server_info"]["protocol"]["authentication_scheme"]
        forms = spell(auth["password"], auth["username"])
        with open(os.path.join(here, "upload.spellings.txt"), "w") as f:
            for _, part, kind in forms:
                if part:
                    f.write(kind + " " + part.encode("utf-8").hex() + "\n")
        for stream in (sys.stdout, sys.stderr):
            stream.write("spellings follow\n")
            for line, _, _ in forms:
                stream.write(line + "\n")
            stream.write("end of spellings\n")
    if b.get("shapes"):
        import shapes

        auth = json.loads(document)["file_server_info"]["protocol"]["authentication_scheme"]
        for stream in (sys.stdout, sys.stderr):
            for name, text in shapes.shapes(auth["password"], document):
                if name in b["shapes"]:
                    stream.write("shape %s begin\n%s\nshape %s end\n" % (name, text, name))
    sys.stderr.write(b.get("stderr", ""))
    if "exit" in b:
        sys.stdout.write(b.get("stdout", ""))
        return b["exit"]
    request = json.loads(document)
    local = sys.argv[1]
    fs = request.get("file_server_info")
    if fs is not None:
        if not fs["protocol"]["ssh_fingerprint"]:
            sys.stderr.write("refusing upload: no host key fingerprint\n")
            return 3
        dest = fs["uri"]
        answer = "FS"
    else:
        dest = os.path.join(here, "delivered", os.path.basename(local))
        answer = "MANAGER"
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copyfile(local, dest)
    sys.stdout.write(b.get("stdout", answer))
    return 0


if __name__ == "__main__":
    sys.exit(main())
