#!/usr/bin/python3
# Stand-in for the second platform's management-API helper: serves the
# agent's 12-byte request / 8-byte reply framing on /etc/dravon/orvaQur and
# records every request in /run/kryfake/qur.log. Its behaviour is set by
# key=value lines in /run/kryfake/qur.mode (read at start):
#   ready_after=N   pings answered "Uninitialized"/"not ready" before "ready"
#   login=ok|bad    answer to the login command
#   silent_after=N  stop answering after N requests (the socket stays open)
#   close_after=N   close the connection after N requests
#   apply=ok|fail   answer to createOpaqueNetwork/deleteOpaqueNetwork
#   fullsync=0|1|2  result code of LOGICALSWITCHFULLSYNC
#   vtep.DEV=CODE:TEXT  reply to FETCHVTEPIP for DEV (default 1:0.0.0.0)
import os, socket, struct, sys, time

STATE = "/run/kryfake"
SOCK = "/etc/dravon/orvaQur"
os.makedirs(STATE, exist_ok=True)
mode = {}
try:
    for line in open(os.path.join(STATE, "qur.mode")):
        if "=" in line:
            k, v = line.strip().split("=", 1)
            mode[k] = v
except FileNotFoundError:
    pass
log = open(os.path.join(STATE, "qur.log"), "a", buffering=1)
log.write("start pid=%d argv=%s\n" % (os.getpid(), " ".join(sys.argv[1:])))

def reply(conn, code, text):
    data = text.encode()
    conn.sendall(struct.pack("=ii", code, len(data)) + data)

def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf

try:
    os.unlink(SOCK)
except FileNotFoundError:
    pass
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(SOCK)
srv.listen(1)
logged_in = False
pings = 0
count = 0
first = True
while True:
    conn, _ = srv.accept()
    while True:
        head = read_exact(conn, 12)
        if head is None:
            break
        version, length, fn = struct.unpack("=iii", head)
        body = read_exact(conn, length) if length > 0 else b""
        if body is None:
            break
        if first:
            log.write("first %s\n" % (head + body).hex())
            first = False
        count += 1
        text = body.decode(errors="replace")
        log.write("req fn=%d len=%d %s\n" % (fn, length, text if fn == 10 else body.hex()))
        if "silent_after" in mode and count > int(mode["silent_after"]):
            time.sleep(3600)
        if fn == 2:
            log.write("exit\n")
            sys.exit(0)
        if fn == 10:
            if text == "ping":
                if not logged_in:
                    reply(conn, 0, "Uninitialized")
                elif pings < int(mode.get("ready_after", "0")):
                    pings += 1
                    reply(conn, 0, "not ready")
                else:
                    reply(conn, 0, "ready")
            elif text.startswith("login="):
                if mode.get("login", "ok") == "ok":
                    logged_in = True
                    reply(conn, 0, "ok")
                else:
                    reply(conn, 2, "bad login")
            elif text.startswith(("createOpaqueNetwork(", "deleteOpaqueNetwork(")):
                reply(conn, 0, "ok" if mode.get("apply", "ok") == "ok" else "apply refused")
            else:
                reply(conn, 0, "ok")
        elif fn == 11:
            code = int(mode.get("fullsync", "0"))
            reply(conn, code, "" if code == 0 else "full sync refused")
        elif fn == 12:
            code, _, addr = mode.get("vtep." + body.decode(errors="replace"), "1:0.0.0.0").partition(":")
            reply(conn, int(code), addr)
        else:
            reply(conn, 2, "unknown function")
        if "close_after" in mode and count >= int(mode["close_after"]):
            mode.pop("close_after")
            conn.close()
            break
