"""Demo step of the support bundle client, run inside the sandbox.

Starts the bus-agent stand-in, installs the recording scripts, runs the
client in the foreground, asks it for bundle g1 with a file server, polls
its status until it is final, lists the delivered archive with tar, ends the
client with SIGTERM and prints one line. The scripts and the archive are
taken away again at the end.
Usage: demo.py BUILD_DIR
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import time

SCRIPTS = "/opt/dravon/orv-support-bundle-client/bin/python/"
TARGET = "/opt/dravon/support-bundles"
PKG = "com.dravon.orv.support_bundle."
STATUS = {1: "NOT_FOUND", 2: "UPLOADED_TO_FILE_SERVER", 3: "UPLOADED_TO_MANAGER", 5: "SCHEDULING",
          6: "RUNNING", 7: "UPLOADING", 8: "CANCELLING", 11: "CANCELLED", 12: "UPLOAD_FAILED",
          13: "GENERATION_FAILED", 20: "INVALID_REQUEST", 21: "CONFLICT"}


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(number, value):
    if isinstance(value, int):
        return varint(number << 3) + varint(value)
    if isinstance(value, str):
        value = value.encode()
    return varint(number << 3 | 2) + varint(len(value)) + value


def decode(data):
    fields, i = {}, 0
    while i < len(data):
        key, i = read_varint(data, i)
        if key & 7 == 0:
            fields[key >> 3], i = read_varint(data, i)
        else:
            n, i = read_varint(data, i)
            fields[key >> 3], i = data[i:i + n].decode(), i + n
    return fields


def read_varint(data, i):
    n = shift = 0
    while True:
        b = data[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


class Agent:
    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if not self.p.stdout.readline().startswith("listening"):
            self.p.wait()
            raise RuntimeError("the bus-agent stand-in did not start")

    def cmd(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def ok(self, line):
        """The reply to 'line' after its "ok"; any other reply fails the step."""
        reply = self.cmd(line)
        if reply != "ok" and not reply.startswith("ok "):
            raise RuntimeError("bus-agent stand-in: %s: %s" % (line.split()[0], reply or "no reply"))
        return reply[3:]

    def conn_of(self, app_type, timeout):
        """The connection that registered 'app_type': other programs may
        register with the same agent first."""
        deadline = time.time() + timeout
        while True:
            reply = self.cmd("conn " + app_type)
            if reply.startswith("ok "):
                return reply[3:]
            if time.time() > deadline:
                raise RuntimeError("%s did not register with the bus agent" % app_type)
            time.sleep(0.1)

    def reply_to(self, conn, first, correlation_id, timeout):
        """The payload of the first frame from index 'first' on 'conn' that
        answers 'correlation_id': other frames on the connection are passed
        over, whatever their number."""
        deadline = time.time() + timeout
        i = first
        while True:
            count = int(self.ok("count " + conn))
            while i < count:
                frame = json.loads(self.ok("json %s %d" % (conn, i)))
                i += 1
                if frame.get("amqp_headers", {}).get("amqp_correlationId") == correlation_id:
                    return base64.b64decode(frame["amqp_payload"]["$binary"]["base64"])
            if time.time() > deadline:
                return None
            time.sleep(0.05)

    def stop(self):
        self.cmd("quit")
        self.p.wait()


def installed(path):
    """The folders of 'path' from the first one that does not exist yet,
    which the step takes away again: later steps share the sandbox."""
    made = None
    while not os.path.exists(path):
        made, path = path, os.path.dirname(path)
    return made


def main():
    build = sys.argv[1]
    made = [m for m in (installed(SCRIPTS.rstrip("/")), installed(TARGET)) if m]
    os.makedirs(SCRIPTS, exist_ok=True)
    here = os.path.dirname(os.path.abspath(__file__))
    for s in ("collect.py", "upload.py", "spellings.py"):
        shutil.copy(os.path.join(here, s), SCRIPTS)
    agent = client = None
    try:
        agent = Agent(os.path.join(build, "testbed/zubAgent/zubAgent"))
        client = subprocess.Popen(
            [os.path.join(build, "clients/orv-support-bundle-client/src/orv-support-bundle-client")])
        asked = []

        def ask(type_name, payload):
            # Newest first: a client that registered again answers there.
            conn = agent.conn_of("SupportBundle", 10)
            first = int(agent.ok("count " + conn))
            asked.append(type_name)
            correlation_id = "c%d" % len(asked)
            doc = {"msg_type": {"$numberLong": "8"}, "app_type": "SupportBundle",
                   "amqp_headers": {"__TypeId__": PKG + type_name, "amqp_correlationId": correlation_id,
                                    "amqp_replyTo": "r1"},
                   "amqp_payload": {"$binary": {"base64": base64.b64encode(payload).decode(), "subType": "00"}},
                   "payload_len": {"$numberLong": str(len(payload))}}
            agent.ok("push %s %s" % (conn, json.dumps(doc)))
            answer = agent.reply_to(conn, first, correlation_id, 5)
            if answer is None:
                raise RuntimeError("no answer to " + type_name)
            return decode(answer)

        creds = field(1, "support") + field(2, "s3cret")
        protocol = field(1, 1) + field(2, "SHA256:demo") + field(3, field(5, creds))
        file_server = field(1, "fs.demo") + field(5, 22) + field(6, protocol) + field(10, TARGET)
        request = (field(1, "node-1") + field(2, "g1") + field(6, field(1, "manager") + field(2, 443)) +
                   field(7, file_server) + field(8, 2))
        answer = ask("BundleGenerationRequestMsg", request)
        if answer.get(2) != 6:
            raise RuntimeError("generation answered %s" % STATUS.get(answer.get(2)))
        status = 6
        # The worker looks for new requests every 5 s; a loaded machine may
        # take a few rounds.
        deadline = time.time() + 60
        while status in (5, 6, 7) and time.time() < deadline:
            time.sleep(0.5)
            status = ask("BundleStatusRequestMsg", field(1, "g1")).get(2)
        if status != 2:
            raise RuntimeError("bundle status %s" % STATUS.get(status, status))
        archive = os.path.join(TARGET, "bundle-g1.tgz")
        members = subprocess.run(["tar", "-tzf", archive], check=True, capture_output=True,
                                 text=True).stdout.split()
    finally:
        rc = 0
        if client:
            client.send_signal(signal.SIGTERM)
            try:
                rc = client.wait(10)
            except subprocess.TimeoutExpired:
                client.kill()
                rc = client.wait()
        if agent:
            agent.stop()
        for m in made:
            shutil.rmtree(m, ignore_errors=True)
    if rc != 0:
        raise RuntimeError("the client ended with status %d" % rc)
    print("orv-support-bundle-client: bundle g1 collected and uploaded (%s, %d member%s), status %s" %
          (os.path.basename(archive), len(members), "" if len(members) == 1 else "s", STATUS.get(status)))
    return 0 if status == 2 else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, ValueError, subprocess.CalledProcessError, OSError) as e:
        print("orv-support-bundle-client: demo failed: %s" % e)
        sys.exit(1)
