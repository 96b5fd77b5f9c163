#!/usr/bin/env python3
"""Link partner for LLDP tests (IEEE 802.1AB), on one end of a veth pair.

Builds LLDPDUs from the standard's TLV layout, sends them, and captures the
LLDPDUs that arrive, so that a test can play the switch or host across the
link. Standard library only; needs CAP_NET_RAW (run it inside the sandbox,
in the peer's namespace with "ip netns exec").

  lldpPartner.py send IFACE [FRAME OPTIONS] [--count N] [--hex HEX]
      Sends one frame (N times) built from the options, or the raw bytes HEX.
  lldpPartner.py capture IFACE SECONDS [--count N]
      Prints one line per LLDP frame received within SECONDS (or until N
      frames): "HEX" of the whole frame; ends early after N frames.
  lldpPartner.py flood IFACE N [--seed S] [--ttl SECONDS]
      Sends N frames: valid ones from new senders mixed with damaged ones
      (cut, lengths that run past the end, bad subtypes); those that make a
      neighbour all have the time to live given.
  lldpPartner.py build [FRAME OPTIONS]
      Prints the frame's HEX without sending.

Frame options: --src MAC (default: the interface's), --chassis-mac MAC or
--chassis-name NAME (default: subtype 7 "partner"), --port-name NAME or
--port-mac MAC (default: subtype 3, the source MAC), --ttl SECONDS (120),
--port-desc TEXT, --sys-name TEXT, --sys-desc TEXT, --caps HEX16
--enabled HEX16, --mgmt-ipv4 A.B.C.D, --mau N, --no-end.
"""
import argparse
import random
import select
import socket
import struct
import sys
import time

LLDP_MULTICAST = bytes.fromhex("0180c200000e")
ETH_P_LLDP = 0x88CC
ETH_P_ALL = 0x0003
IEEE_8023_OUI = bytes.fromhex("00120f")


def tlv(tlv_type, value):
    """One TLV: 7 bits of type, 9 bits of length, then the value."""
    if len(value) > 511:
        raise ValueError("TLV value longer than 511 bytes")
    return struct.pack("!H", (tlv_type << 9) | len(value)) + value


def mac_bytes(text):
    return bytes(int(b, 16) for b in text.split(":"))


def iface_mac(iface):
    with open("/sys/class/net/%s/address" % iface) as f:
        return mac_bytes(f.read().strip())


def build(args, src):
    if args.chassis_mac:
        chassis = tlv(1, b"\x04" + mac_bytes(args.chassis_mac))
    else:
        chassis = tlv(1, b"\x07" + (args.chassis_name or "partner").encode())
    if args.port_name:
        port = tlv(2, b"\x05" + args.port_name.encode())
    else:
        port = tlv(2, b"\x03" + (mac_bytes(args.port_mac) if args.port_mac else src))
    body = chassis + port + tlv(3, struct.pack("!H", args.ttl))
    if args.port_desc is not None:
        body += tlv(4, args.port_desc.encode())
    if args.sys_name is not None:
        body += tlv(5, args.sys_name.encode())
    if args.sys_desc is not None:
        body += tlv(6, args.sys_desc.encode())
    if args.caps is not None:
        body += tlv(7, struct.pack("!HH", int(args.caps, 16), int(args.enabled or "0", 16)))
    if args.mgmt_ipv4:
        addr = socket.inet_aton(args.mgmt_ipv4)
        body += tlv(8, bytes([len(addr) + 1, 1]) + addr + b"\x02" + struct.pack("!I", 1) + b"\x00")
    if args.mau is not None:
        # MAC/PHY configuration/status: autonegotiation supported and enabled.
        body += tlv(127, IEEE_8023_OUI + b"\x01\x03" + struct.pack("!HH", 0x6C01, args.mau))
    if not args.no_end:
        body += tlv(0, b"")
    return LLDP_MULTICAST + src + struct.pack("!H", ETH_P_LLDP) + body


def open_socket(iface, proto):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(proto))
    s.bind((iface, proto))
    return s


def damaged_frames(rng, src, ttl):
    """Frames with each kind of damage a decoder must survive. Some still
    make a neighbour, with time to live 'ttl' like the flood's valid ones."""
    ok = LLDP_MULTICAST + src + b"\x88\xcc"
    good = tlv(1, b"\x07x") + tlv(2, b"\x03" + src) + tlv(3, struct.pack("!H", ttl))
    yield ok + good[: rng.randrange(len(good))]  # cut inside a mandatory TLV
    yield ok + good + struct.pack("!H", (5 << 9) | 511) + b"abc"  # runs past the end
    yield ok + tlv(1, b"\x04\x01\x02") + good  # chassis MAC of the wrong length
    yield ok + good + tlv(8, b"\x01\x01")  # management address too short
    yield ok + good + tlv(127, IEEE_8023_OUI + b"\x02\x00")  # power TLV cut
    yield ok + bytes(rng.randrange(256) for _ in range(rng.randrange(64)))


def cmd_send(args):
    s = open_socket(args.iface, ETH_P_LLDP)
    frame = bytes.fromhex(args.hex) if args.hex else build(args, args_src(args))
    for _ in range(args.count):
        s.send(frame)
    s.close()


def cmd_flood(args):
    rng = random.Random(args.seed)
    s = open_socket(args.iface, ETH_P_LLDP)
    base = args_src(args)
    for n in range(args.n):
        if n % 32 == 31:
            time.sleep(0.01)  # a burst, not more than a receive buffer holds
        src = base[:3] + struct.pack("!I", n)[1:]
        if n % 2:
            for frame in damaged_frames(rng, src, args.ttl):
                s.send(frame)
        else:
            args.port_mac = None
            args.chassis_name = "flood%d" % n
            s.send(build(args, src))
    s.close()


def cmd_capture(args):
    s = open_socket(args.iface, ETH_P_ALL)
    # A caller that acts while we listen waits for this line on stderr.
    print("capturing", file=sys.stderr, flush=True)
    deadline = time.monotonic() + args.seconds
    seen = 0
    while seen < args.count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        r, _, _ = select.select([s], [], [], left)
        if not r:
            break
        data, addr = s.recvfrom(2048)
        # addr[2] is the packet type: 4 is our own outgoing frame.
        if addr[2] == 4 or len(data) < 14 or data[12:14] != b"\x88\xcc":
            continue
        print(data.hex(), flush=True)
        seen += 1
    s.close()


def args_src(args):
    return mac_bytes(args.src) if args.src else iface_mac(args.iface)


def add_frame_options(p):
    p.add_argument("--src")
    p.add_argument("--chassis-mac")
    p.add_argument("--chassis-name")
    p.add_argument("--port-name")
    p.add_argument("--port-mac")
    p.add_argument("--ttl", type=int, default=120)
    p.add_argument("--port-desc")
    p.add_argument("--sys-name")
    p.add_argument("--sys-desc")
    p.add_argument("--caps")
    p.add_argument("--enabled")
    p.add_argument("--mgmt-ipv4")
    p.add_argument("--mau", type=int)
    p.add_argument("--no-end", action="store_true")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("send")
    p.add_argument("iface")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--hex")
    add_frame_options(p)
    p = sub.add_parser("capture")
    p.add_argument("iface")
    p.add_argument("seconds", type=float)
    p.add_argument("--count", type=int, default=1 << 30)
    p = sub.add_parser("flood")
    p.add_argument("iface")
    p.add_argument("n", type=int)
    p.add_argument("--seed", type=int, default=1)
    add_frame_options(p)
    p = sub.add_parser("build")
    add_frame_options(p)
    args = parser.parse_args()
    if args.cmd == "build":
        if not args.src:
            parser.error("build needs --src")
        print(build(args, mac_bytes(args.src)).hex())
    else:
        {"send": cmd_send, "capture": cmd_capture, "flood": cmd_flood}[args.cmd](args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
