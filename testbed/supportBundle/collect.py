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
children leave the group, each in a session of its own), "close" (true:
standard output and error are closed after that, as "exec >&- 2>&-" does),
"gather" (true: the archive also holds every regular file of the trees
that a real collect script gathers for the filter, as a script that
gathers the host's logs does: DEFAULT the product's logs and configuration,
ALL the host's logs whole besides the product's run state), "spell" (true:
print the password that collect.secret beside it holds, as a script that
found it somewhere would, in the spellings of spellings.py on both streams
with the user name "user" (default "u"), and write what went to each
stream to collect.printed.out and collect.printed.err beside itself) and
"dump" (a list of trees: print the xxd hex dump of every regular file
found there, as a script that shows what it found when it fails).
"""
import io
import json
import os
import sys
import subprocess
import tarfile
import time

from spellings import print_spelled

here = os.path.dirname(os.path.abspath(__file__))

TREES = {
    "DEFAULT": ["/var/log/dravon", "/etc/dravon"],
    "ALL": ["/var/log", "/etc/dravon", "/var/run/dravon"],
}


def files_below(trees):
    for top in trees:
        for d, _, names in os.walk(top):
            for name in sorted(names):
                path = os.path.join(d, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    yield path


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
    if b.get("spell"):
        with open(os.path.join(here, "collect.secret"), "rb") as f:
            print_spelled(f.read().decode("utf-8"), b.get("user", "u"), os.path.join(here, "collect.printed."))
    for path in files_below(b.get("dump", [])):
        with open(path, "rb") as f:
            data = f.read()
        sys.stdout.flush()
        sys.stdout.buffer.write(path.encode() + b":\n" + subprocess.run(["/usr/bin/xxd"], input=data,
                                                                       stdout=subprocess.PIPE).stdout)
        sys.stdout.flush()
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
        if b.get("gather"):
            for f in files_below(TREES.get(sys.argv[3], TREES["DEFAULT"])):
                tar.add(f, arcname=f.lstrip("/"))
    sys.stdout.write(b.get("stdout", path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
