"""The support bundle demo step on a bus agent that another program uses
too, inside the sandbox (all demo steps share one, so a program left from
an earlier step reaches the next step's agent).

That program registers with the step's agent before the client does and
stays connected; the step must still find the client's own connection,
take each answer as the one to its own request, and leave neither the
scripts it installed nor the archive behind.
Usage: demoStepTest.py BUILD_DIR DEMO_PY
"""
import os
import socket
import struct
import subprocess
import sys
import threading
import time

INSTALLED = ("/opt/dravon/orv-support-bundle-client", "/opt/dravon/support-bundles")


def bson(fields):
    """A BSON document of int64 and string fields."""
    body = b""
    for key, value in fields.items():
        name = key.encode() + b"\0"
        if isinstance(value, int):
            body += b"\x12" + name + struct.pack("<q", value)
        else:
            text = value.encode() + b"\0"
            body += b"\x02" + name + struct.pack("<i", len(text)) + text
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def other_program(stop):
    """Registers as another application with every agent it reaches on the
    bus port, as soon as it listens."""
    frame = bson({"msg_type": 1, "app_type": "LeftOver"})
    frame = struct.pack(">I", len(frame)) + frame
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", 9002), timeout=1)
        except OSError:
            time.sleep(0.005)
            continue
        with s:
            s.sendall(frame)
            s.settimeout(0.2)
            while not stop.is_set():
                try:
                    if not s.recv(4096):
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break


def main():
    build, demo = sys.argv[1], sys.argv[2]
    stop = threading.Event()
    other = threading.Thread(target=other_program, args=(stop,))
    other.start()
    try:
        run = subprocess.run([sys.executable, demo, build], capture_output=True, text=True, timeout=120)
    finally:
        stop.set()
        other.join()
    failures = []
    if run.returncode != 0 or "status UPLOADED_TO_FILE_SERVER" not in run.stdout:
        failures.append("the step failed (status %d): %s%s" % (run.returncode, run.stdout, run.stderr))
    for path in INSTALLED:
        if os.path.exists(path):
            failures.append("left behind: " + path)
    for f in failures:
        print("FAIL " + f)
    if not failures:
        print(run.stdout.strip())
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
