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
a chatty script would), "spell" (true: print the password, and the
"Authorization: Basic" header of user name and password, on both streams
in a table of spellings made with the real xxd, od, hexdump, base32 and
iconv and with Python's encoders, and write what went to each stream to
upload.printed.out and upload.printed.err beside itself), "sleep" (seconds
to wait first), "children" (that many children that sleep for an hour,
started first; the pids of the script and of its children go to upload.pids
beside itself), "setsid" (true: those children leave the group, each in a
session of its own), "close" (true: standard output and error are closed
after that, as "exec >&- 2>&-" does) and "flood" (bytes of output to print
on standard output first).
"""
import base64
import binascii
import json
import os
import shutil
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))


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
        printed = b"".join(
            b"spelling " + name.encode() + b":\n" + text + b"\n" for name, text in spell(auth["password"], auth["username"])
        )
        for stream, name in ((sys.stdout, "out"), (sys.stderr, "err")):
            stream.flush()
            stream.buffer.write(printed)
            stream.buffer.flush()
            with open(os.path.join(here, "upload.printed." + name), "wb") as f:
                f.write(printed)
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
