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
a chatty script would) and "sleep" (seconds to wait first).
"""
import json
import os
import shutil
import sys
import time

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
    time.sleep(b.get("sleep", 0))
    if b.get("echo"):
        sys.stdout.write(document)
        sys.stderr.write(document)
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
