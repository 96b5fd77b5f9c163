#!/usr/bin/env python3
"""orv-lldpd end to end, inside testbed/sandbox: the real ovsdb-server, veth
pairs to a second network namespace where the link partner tool plays the
neighbour, the real ovs-appctl as control client and the bus-agent stand-in.

Usage: lldpdDaemonTest.py ORV_LLDPD ZUB_AGENT TESTBED_DIR
"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

LLDPD, ZUB_AGENT, TESTBED = sys.argv[1:4]
OVS = os.path.join(TESTBED, "ovs", "ovs.sh")
VETH = os.path.join(TESTBED, "veth", "veth.sh")
PARTNER = os.path.join(TESTBED, "lldpPartner", "lldpPartner.py")
CTL = "/var/run/dravon/orv-lldp/orv-lldpd.ctl"
CONF = "/opt/dravon/orv-lldp/orv-lldp-conf"
NS = "peer"
MAC0, PEER0 = "02:00:00:00:00:a1", "02:00:00:00:00:b1"
MAC1, PEER1 = "02:00:00:00:00:a2", "02:00:00:00:00:b2"
# How long a wait for what the daemon does may take: far above what a
# ThreadSanitizer run on a machine four times oversubscribed needs.
WAIT = 120
# The time to live of the partner's neighbours that must stay for the rest
# of the run, however slowly it goes.
LASTING = "3600"


def run(*cmd, check=True):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if check and r.returncode:
        raise RuntimeError("%s failed: %s%s" % (" ".join(cmd), r.stdout, r.stderr))
    return r.stdout


def appctl(*args):
    return run("ovs-appctl", "-t", CTL, *args)


def partner(*args):
    return run("ip", "netns", "exec", NS, sys.executable, PARTNER, *args)


def capture(iface, seconds, count=1):
    out = partner("capture", iface, str(seconds), "--count", str(count))
    return [bytes.fromhex(line) for line in out.split()]


def capture_during(iface, seconds, action, count=1 << 30):
    """The frames that arrive while 'action' runs and until 'seconds' pass
    or 'count' came."""
    p = subprocess.Popen(["ip", "netns", "exec", NS, sys.executable, PARTNER, "capture", iface, str(seconds),
                          "--count", str(count)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Act only once the capture socket is open: starting the capture can take
    # longer than a frame on a busy machine.
    if p.stderr.readline().strip() != "capturing":
        p.kill()
        raise AssertionError("the capture did not start: " + p.stderr.read())
    action()
    out, _ = p.communicate(timeout=seconds + 10)
    return [bytes.fromhex(line) for line in out.split()]


def read(path):
    with open(path) as f:
        return f.read()


def wait_until(what, fn, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            v = fn()
        except RuntimeError:
            v = None  # the daemon is not answering yet
        if v:
            return v
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


class ZubAgent:
    """The bus-agent stand-in, scripted one line at a time."""

    def __init__(self):
        self.p = subprocess.Popen([ZUB_AGENT], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.p.stdout.readline()
        if not first.startswith("listening"):
            raise RuntimeError("zubAgent did not start: " + first)

    def cmd(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def ok(self, line):
        r = self.cmd(line)
        if not r.startswith("ok"):
            raise AssertionError("%s -> %s" % (line, r))
        return r[3:]

    def close(self):
        if self.p.poll() is None:
            self.cmd("quit")
            self.p.wait(5)
        self.p.stdin.close()
        self.p.stdout.close()


def request(headers, payload):
    doc = {
        "msg_type": {"$numberLong": "8"},
        "amqp_headers": headers,
        "amqp_payload": {"$binary": {"base64": base64.b64encode(payload).decode(), "subType": "00"}},
    }
    return json.dumps(doc)


def tlvs(frame):
    """(type, value) of each TLV after the Ethernet header."""
    out, p = [], 14
    while p + 2 <= len(frame):
        t, n = frame[p] >> 1, ((frame[p] & 1) << 8) | frame[p + 1]
        out.append((t, frame[p + 2:p + 2 + n]))
        p += 2 + n
        if t == 0:
            break
    return out


class LldpdTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="lldpd-")
        cls.db = run(OVS, "start", cls.dir).strip()
        run(VETH, "ns", NS)
        cls.ifindex0 = int(run(VETH, "pair", "lv0", "pv0", NS, MAC0, PEER0))
        cls.ifindex1 = int(run(VETH, "pair", "lv1", "pv1", NS, MAC1, PEER1))
        run("ip", "addr", "add", "192.0.2.1/24", "dev", "lv0")
        status = '["map",[["driver_name","veth"],["driver_version","1.0"],["firmware_version","n/a"]]]'
        run(OVS, "add-iface", cls.dir, "lv0",
            '{"mac_in_use":"%s","ifindex":%d,"mtu":1500,"status":%s}' % (MAC0, cls.ifindex0, status))
        # lv1 carries a virtual machine's interface: never advertised on.
        run(OVS, "add-iface", cls.dir, "lv1",
            '{"mac_in_use":"%s","ifindex":%d,"external_ids":["map",[["attached-mac","%s"]]]}'
            % (MAC1, cls.ifindex1, PEER1))
        run(OVS, "add-iface", cls.dir, "int0", '{"type":"internal","mac_in_use":"02:00:00:00:00:c1","ifindex":90}')
        run(OVS, "add-iface", cls.dir, "noidx", '{"mac_in_use":"02:00:00:00:00:c2"}')
        run(OVS, "add-iface", cls.dir, "nomac", '{"mac_in_use":"","ifindex":91}')
        os.makedirs(os.path.dirname(CTL), mode=0o700, exist_ok=True)
        os.makedirs(os.path.dirname(CONF), exist_ok=True)
        with open(CONF, "w") as f:
            f.write("true")
        cls.zub = ZubAgent()
        cls.log = os.path.join(cls.dir, "lldpd.log")
        cls.daemon = subprocess.Popen([LLDPD, "-i", "2", cls.db, "--log-file=" + cls.log, "-vlldpd:file:dbg"])
        wait_until("control socket", lambda: os.path.exists(CTL), WAIT)

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.poll() is None:
            cls.daemon.kill()
            cls.daemon.wait()
        cls.zub.close()
        run(OVS, "stop", cls.dir, check=False)
        run(VETH, "rm-ns", NS, check=False)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_0_command_line(self):
        r = subprocess.run([LLDPD, "--version"], capture_output=True, text=True)
        self.assertEqual((0, "1.0.0\n"), (r.returncode, r.stdout))
        r = subprocess.run([LLDPD, "unix:a", "unix:b"], capture_output=True, text=True)
        self.assertNotEqual(0, r.returncode)
        self.assertIn("at most one non-option argument accepted; use --help for usage", r.stderr)
        r = subprocess.run([LLDPD, "--no-such-option"], capture_output=True, text=True)
        self.assertNotEqual(0, r.returncode)

    def test_1_frames_on_the_selected_interface_only(self):
        frames = capture("pv0", WAIT)
        self.assertEqual(1, len(frames))
        f = frames[0]
        mac0 = bytes.fromhex(MAC0.replace(":", ""))
        self.assertEqual(bytes.fromhex("0180c200000e") + mac0 + b"\x88\xcc", f[:14])
        t = tlvs(f)
        self.assertEqual([1, 2, 3, 4, 5, 6, 7, 8, 127, 0], [x[0] for x in t])
        self.assertEqual(b"\x06lv0\x00", t[0][1])
        self.assertEqual(b"\x03" + mac0, t[1][1])
        self.assertEqual(b"\x00\x08", t[2][1])  # -i 2: hold time 8
        self.assertEqual(b"driver_name: veth, driver_version: 1.0, firmware_version: n/a\x00", t[3][1])
        self.assertEqual(bytes([5, 1, 192, 0, 2, 1, 2]) + self.ifindex0.to_bytes(4, "big") + b"\x00", t[7][1])
        self.assertEqual(bytes.fromhex("00120f0405ee"), t[8][1])
        self.assertEqual([], capture("pv1", 4.5))

    def test_2_learns_the_partner_and_not_itself(self):
        partner("send", "pv0", "--chassis-name", "sw1", "--port-name", "Gi0/1", "--sys-name", "switch\none",
                "--caps", "0014", "--enabled", "0004", "--mau", "16", "--mgmt-ipv4", "192.0.2.9", "--ttl", LASTING)
        show = wait_until("neighbour", lambda: (lambda s: "Gi0/1" in s and s)(appctl("lldpd/show", "lv0")), WAIT)
        self.assertIn("\t\t\tName: Gi0/1\n\t\t\tMac: 00:00:00:00:00:00\n", show)
        self.assertIn("\t\t\tSystem name: switch one\n", show)
        self.assertIn("\t\t\tCapabilities: Bridge,Router\n\t\t\tEnabled capabilities: Bridge\n", show)
        self.assertIn("\t\t\tManagement address: 192.0.2.9\n", show)
        self.assertIn("\t\t\tMac/phy MAU type: 100BaseTXFD\n", show)
        self.assertEqual(1, show.count("\t\tInterface\n"))  # its own frames are not neighbours
        self.assertEqual("", appctl("lldpd/show", "lv1"))

    def test_3_commands(self):
        self.assertEqual("LLDP Daemon: Send interval set to 10\n", appctl("lldpd/set_interval", "10"))
        self.assertEqual("LLDP Daemon: Send interval is 10\n", appctl("lldpd/get_interval"))
        for bad in ("0", "16384", "-5", "abc"):
            self.assertEqual("LLDP Daemon: Send interval must be between 1 and 16383\n",
                             appctl("lldpd/set_interval", bad))
        self.assertEqual("LLDP Daemon Status:\nAdvertise enabled\nSend interval is 10 seconds\n"
                         "Hold time advertised is 40 seconds\nInterface lv0 has 1 neighbor entries\n",
                         appctl("lldpd/status"))
        self.assertEqual("LLDP Daemon: Stopped sending LLDP frames\n", appctl("lldpd/stop"))
        self.assertEqual("false", read(CONF))
        self.assertEqual([], capture("pv0", 2.5))
        replies = []
        f = capture_during("pv0", WAIT, lambda: replies.append(appctl("lldpd/start")), count=1)
        self.assertEqual(["LLDP Daemon: Start sending LLDP frames\n"], replies)
        self.assertEqual("true", read(CONF))
        # The command wakes the loop, and the wake-up sends.
        self.assertEqual(1, len(f))
        self.assertEqual(b"\x00\x28", tlvs(f[0])[2][1])  # hold time 40 from now on
        appctl("lldpd/set_interval", "2")
        self.assertEqual(0o600, os.stat(CTL).st_mode & 0o777)
        # The library's own command reports the version text registered.
        self.assertTrue(appctl("version").startswith("orv-lldpd 2.5.90.4076902\n"))

    def test_4_save(self):
        saved = os.path.join(os.path.dirname(CTL), "n.bin")
        self.assertEqual("Interface neighbors written to n.bin" + "\n", appctl("lldpd/save", "n.bin"))
        with open(saved, "rb") as f:
            text = subprocess.run(["protoc", "--decode=com.dravon.orv.lldp.LldpInterfacesMsg",
                                   "-I" + PROTO_DIR, "lldp.proto"], stdin=f, capture_output=True, text=True)
        self.assertEqual(0, text.returncode, text.stderr)
        self.assertIn('interface_name: "lv0"', text.stdout)
        self.assertIn('name: "Gi0/1"', text.stdout)
        self.assertEqual(0o600, os.stat(saved).st_mode & 0o777)
        self.assertEqual("Unable to create interface protobuf msg" + "\n", appctl("lldpd/save", "nosuch", "m.bin"))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(CTL), "m.bin")))
        self.assertEqual("Interface neighbors written to one.bin" + "\n", appctl("lldpd/save", "lv0", "one.bin"))
        # A path out of the folder is refused with an error and its reason;
        # so is a name there that cannot be opened.
        os.symlink("/etc/evil.bin", os.path.join(os.path.dirname(CTL), "link.bin"))
        os.mkdir(os.path.join(os.path.dirname(CTL), "sub"))
        for path, why in (("/etc/evil.bin", "only a file name in /var/run/dravon/orv-lldp may be written"),
                          ("../evil.bin", "only a file name in /var/run/dravon/orv-lldp may be written"),
                          ("link.bin", "it is a symbolic link"),
                          (os.path.basename(CTL), "No such device or address"),
                          ("sub", "Is a directory")):
            r = subprocess.run(["ovs-appctl", "-t", CTL, "lldpd/save", path], capture_output=True, text=True)
            self.assertNotEqual(0, r.returncode, path)
            self.assertIn("Unable to open file %s for writing: %s\n" % (path, why), r.stderr)
        self.assertFalse(os.path.exists("/etc/evil.bin"))

    def test_5_neighbours_expire(self):
        # Seen until the cleanup after its time to live, at least 10 s.
        partner("send", "pv0", "--chassis-name", "brief", "--port-name", "p3", "--ttl", "10")
        wait_until("brief neighbour", lambda: "Name: p3\n" in appctl("lldpd/show", "lv0"), WAIT)
        show = wait_until("expiry", lambda: (lambda s: "Name: p3\n" not in s and s)(appctl("lldpd/show", "lv0")),
                          WAIT)
        # Gone by its own time to live: the long-lived neighbour stays.
        self.assertIn("Name: Gi0/1\n", show)

    def test_6_survives_damaged_and_flooding_frames(self):
        # No neighbour of the full table may leave it before the late one
        # comes, whatever the time between.
        partner("flood", "pv0", "1200", "--ttl", LASTING)
        wait_until("a full table", lambda: "Interface lv0 has 256 neighbor entries" in appctl("lldpd/status"), WAIT)
        # Known neighbours are still refreshed, new ones refused.
        def refresh(name):
            partner("send", "pv0", "--chassis-name", "sw1", "--port-name", "Gi0/1", "--sys-name", name,
                    "--caps", "0014", "--enabled", "0004", "--no-end", "--ttl", LASTING)
            wait_until("refresh", lambda: "System name: %s\n" % name in appctl("lldpd/show", "lv0"), WAIT)
        refresh("again")
        partner("send", "pv0", "--chassis-name", "late", "--port-name", "p9")
        # Frames are taken in the order they came: once the refresh sent
        # after it shows, the late one has been handled.
        refresh("after")
        self.assertNotIn("Name: p9\n", appctl("lldpd/show", "lv0"))
        self.assertIn("Interface lv0 has 256 neighbor entries", appctl("lldpd/status"))
        self.assertIsNone(self.daemon.poll())
        with open(self.log) as f:
            log = f.read()
        self.assertIn("new neighbor refused", log)
        self.assertIn("Type_length exceeds the size of data", log)

    def test_7_bus_query(self):
        conn = wait_until("registration", lambda: (lambda r: r.startswith("ok") and r[3:])(
            self.zub.cmd("conn LldpVertical")), WAIT)
        sent = int(self.zub.ok("count " + conn))
        req = {"request_type": "interfaces", "amqp_correlationId": "c1", "amqp_replyTo": "q1"}
        self.zub.ok("push %s %s" % (conn, request(req, b"\x08\x01")))
        self.zub.ok("wait-count %s %d %d" % (conn, sent + 1, WAIT * 1000))
        reply = json.loads(self.zub.ok("json %s %d" % (conn, sent)))
        self.assertEqual(11, int(reply["msg_type"]["$numberLong"] if isinstance(reply["msg_type"], dict)
                                 else reply["msg_type"]))
        self.assertEqual("q1", reply["amqp_routing_key"])
        self.assertEqual("application/protobuf", reply["content_type"])
        self.assertEqual([("request_type", "interfaces"), ("amqp_correlationId", "c1"),
                          ("__TypeId__", "com.dravon.orv.lldp.LldpInterfacesMsg")],
                         list(reply["amqp_headers"].items()))
        payload = base64.b64decode(reply["amqp_payload"]["$binary"]["base64"])
        text = subprocess.run(["protoc", "--decode=com.dravon.orv.lldp.LldpInterfacesMsg", "-I" + PROTO_DIR,
                               "lldp.proto"], input=payload, capture_output=True)
        self.assertEqual(0, text.returncode)
        self.assertEqual(1, text.stdout.count(b"interface_name:"))
        caps = rb"caps: SYSTEM_CAP_BRIDGE\n *caps: SYSTEM_CAP_ROUTER\n *enabled_caps: SYSTEM_CAP_BRIDGE\n"
        self.assertIsNotNone(re.search(caps, text.stdout), "no neighbour with caps 0x0014, enabled 0x0004")

        # Another request type gets no reply; a list names only known ones.
        self.zub.ok("push %s %s" % (conn, request(dict(req, request_type="interface"), b"\x08\x01")))
        lst = b"\x08\x02\x12\x0e" + b"\x0a\x05\x0a\x03lv0" + b"\x0a\x05\x0a\x03xx9"
        self.zub.ok("push %s %s" % (conn, request(dict(req, amqp_correlationId="c2"), lst)))
        self.zub.ok("wait-count %s %d %d" % (conn, sent + 2, WAIT * 1000))
        time.sleep(0.5)
        self.assertEqual(sent + 2, int(self.zub.ok("count " + conn)))
        second = json.loads(self.zub.ok("json %s %d" % (conn, sent + 1)))
        self.assertEqual("c2", second["amqp_headers"]["amqp_correlationId"])
        payload = base64.b64decode(second["amqp_payload"]["$binary"]["base64"])
        self.assertIn(b"\x0a\x03lv0", payload)
        self.assertNotIn(b"xx9", payload)

    def test_8_exits_0_when_the_bus_agent_closes(self):
        conn = self.zub.ok("conn LldpVertical")
        self.zub.ok("drop " + conn)
        self.assertEqual(0, self.daemon.wait(WAIT))

    def test_9_test_mode_registers_nothing(self):
        before = self.zub.ok("conn LldpVertical")
        # Only exactly "true" switches advertising on.
        with open(CONF, "w") as f:
            f.write("true\n")
        d = subprocess.Popen([LLDPD, "--test", "-i", "abc", self.db, "--log-file=" + self.log])
        try:
            status = wait_until("control socket", lambda: (lambda s: "Advertise" in s and s)(appctl("lldpd/status")),
                                WAIT)
            self.assertIn("Advertise disabled\n", status)
            self.assertEqual("LLDP Daemon: Send interval is 30\n", appctl("lldpd/get_interval"))
            time.sleep(1.5)
            self.assertEqual(before, self.zub.ok("conn LldpVertical"))
            appctl("exit")
            self.assertEqual(0, d.wait(WAIT))
        finally:
            if d.poll() is None:
                d.kill()


PROTO_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "proto")

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
