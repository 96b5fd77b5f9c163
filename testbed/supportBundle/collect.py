"""Recording stand-in of the support bundle collect script.

Run as: collect.py BUNDLE_DIR NODE_ID FILTER LOG_AGE_LIMIT

Records its argument vector, environment, open descriptors and standard
input in collect.record.json beside itself, writes a gzip tar archive with
one member into BUNDLE_DIR and prints the archive's path without a line end.
collect.behaviour.json beside it, when present, can set "exit" (status to
end with instead), "archive" (file name), "stdout" and "stderr" (texts to
print instead), "sleep" (seconds to wait first), "children" (that many
children that sleep for an hour, started first; the pids of the script and
of its children go to collect.pids beside itself), "setsid" (true: those
children leave the group, each in a session of its own) and "close" (true:
standard output and error are closed after that, as "exec >&- 2>&-" does).
"""
import io
import json
import os
import sys
import subprocess
import tarfile
import time

here = os.path.dirname(os.path.abspath(__file__))


def behaviour(name):
    try:
        with open(os.path.join(here, name + ".behaviour.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def open_fds():
    # Listing opens descriptors of its own; those are gone by the time
    # their links are read.
    listing = os.open("/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY)
    try:
        fds = []
        for name in os.listdir(listing):
            fd = int(name)
            try:
                os.readlink(name, dir_fd=listing)
            except FileNotFoundError:
                continue
            if fd != listing:
                fds.append(fd)
        return sorted(fds)
    finally:
        os.close(listing)


def environment():
    # As the process received it: the interpreter adds to os.environ.
    with open("/proc/self/environ", "rb") as f:
        entries = [e for e in f.read().split(b"\0") if e]
    return dict(e.decode(errors="replace").partition("=")[::2] for e in entries)


def main():
    b = behaviour("collect")
    record = {
        "argv": [os.path.basename(sys.argv[0])] + sys.argv[1:],
        "env": environment(),
        "fds": open_fds(),
        "stdin": sys.stdin.read(),
    }
    with open(os.path.join(here, "collect.record.json"), "w") as f:
        json.dump(record, f)
    if b.get("children"):
        kids = [
            subprocess.Popen(["/bin/sleep", "3600"], start_new_session=b.get("setsid", False))
            for _ in range(b["children"])
        ]
        with open(os.path.join(here, "collect.pids"), "w") as f:
            f.write(" ".join(str(p) for p in [os.getpid()] + [k.pid for k in kids]))
    if b.get("close"):
        sys.stdout.flush()
        sys.stderr.flush()
        os.close(1)
        os.close(2)
    time.sleep(b.get("sleep", 0))
    sys.stderr.write(b.get("stderr", ""))
    if "exit" in b:
        sys.stdout.write(b.get("stdout", ""))
        return b["exit"]
    bundle_dir = sys.argv[1]
    path = os.path.join(bundle_dir, b.get("archive", "bundle-%s.tgz" % os.path.basename(bundle_dir)))
    text = ("node %s filter %s age %s\n" % (sys.argv[2], sys.argv[3], sys.argv[4])).encode()
    with tarfile.open(path, "w:gz") as tar:
        info = tarfile.TarInfo("host-info.txt")
        info.size = len(text)
        tar.addfile(info, io.BytesIO(text))
    sys.stdout.write(b.get("stdout", path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
