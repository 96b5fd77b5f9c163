#!/usr/bin/python3
# Stand-in for the second platform's host daemon: serves the opaque-network
# socket, and once the agent connects sends the messages named on the
# command line (attach, detach-empty, add-network, version2), reads each
# reply and prints one line per reply: "OPID RESULT PAYLOAD". Then keeps
# the connection open, as the daemon does, until it is killed.
import socket, struct, sys, os

PATH = "/var/run/dravon/opaquenetwork_quard_service"
os.makedirs(os.path.dirname(PATH), exist_ok=True)
try:
    os.unlink(PATH)
except FileNotFoundError:
    pass
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(PATH)
srv.listen(1)
print("listening", flush=True)
conn, _ = srv.accept()

def vnic(vif, ls, jex=""):
    f = lambda s, w: s.encode().ljust(w, b"\0")
    return f(vif, 138) + f("", 64) + f("", 256) + f(ls, 128) + f("", 128) + f(jex, 256)

def msg(op, op_id, payload=b"", version=1):
    return struct.pack("=IIQ", 0x35AE, version, 9) + op_id.encode().ljust(256, b"\0") + \
        struct.pack("=IiI", op, -1, len(payload)) + payload

def read_exact(n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            sys.exit("connection closed")
        buf += chunk
    return buf

kinds = {
    "attach": lambda i: msg(1, "op-%d" % i, vnic("5012a0b1-0000-0000-0000-00000000000%d" % i,
                                                 "a1921250-382c-995d-2ae4-56c5c6fbe603")),
    "detach-empty": lambda i: msg(2, "op-%d" % i),
    "add-network": lambda i: msg(3, "op-%d" % i),
    "version2": lambda i: msg(2, "op-%d" % i, version=2),
}
for i, kind in enumerate(sys.argv[1:]):
    conn.sendall(kinds[kind](i))
    head = read_exact(284)
    op_id = head[16:272].split(b"\0")[0].decode()
    result, length = struct.unpack("=iI", head[276:284])
    payload = read_exact(length).rstrip(b"\0").decode() if length else ""
    print("%s %d %s" % (op_id, result, payload), flush=True)
while conn.recv(4096):
    pass
