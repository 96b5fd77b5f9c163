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
in the table of spellings of spellings.py, and write what went to each
stream to upload.printed.out and upload.printed.err beside itself), "sleep" (seconds
to wait first), "children" (that many children that sleep for an hour,
started first; the pids of the script and of its children go to upload.pids
beside itself), "setsid" (true: those children leave the group, each in a
session of its own), "close" (true: standard output and error are closed
after that, as "exec >&- 2>&-" does) and "flood" (bytes of output to print
on standard output first).
"""
import json
import os
import shutil
import subprocess
import sys
import time

from spellings import print_spelled

here = os.path.dirname(os.path.abspath(__file__))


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
        print_spelled(auth["password"], auth["username"], os.path.join(here, "upload.printed."))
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
