#!/usr/bin/env bash
# Links for raw-packet tests: veth pairs between the caller's network
# namespace (the sandbox's) and a second namespace made inside it, since
# this kernel has no dummy NIC driver. Run it inside testbed/sandbox.
#
#   veth.sh ns NS
#       Creates network namespace NS (ip netns add) with loopback up.
#   veth.sh pair LOCAL PEER NS [LOCAL_MAC [PEER_MAC]]
#       Creates the pair LOCAL (stays here) / PEER (moved into NS), sets the
#       MACs when given, brings both up and prints LOCAL's ifindex.
#   veth.sh ifindex NAME [NS]
#       Prints the kernel's ifindex of NAME (here, or in NS).
#   veth.sh mac NAME [NS]
#       Prints NAME's MAC address.
#   veth.sh del LOCAL
#       Removes the pair (both ends).
#   veth.sh rm-ns NS
#       Removes namespace NS and what is in it.
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
}

in_ns() {
  local ns=$1
  shift
  if [ -n "$ns" ]; then
    ip netns exec "$ns" "$@"
  else
    "$@"
  fi
}

[ $# -ge 2 ] || usage
cmd=$1
shift
case $cmd in
ns)
  ip netns add "$1"
  ip -n "$1" link set lo up
  ;;
pair)
  [ $# -ge 3 ] || usage
  local_if=$1 peer_if=$2 ns=$3
  ip link add "$local_if" type veth peer name "$peer_if"
  [ -z "${4:-}" ] || ip link set "$local_if" address "$4"
  [ -z "${5:-}" ] || ip link set "$peer_if" address "$5"
  ip link set "$peer_if" netns "$ns"
  ip link set "$local_if" up
  ip -n "$ns" link set "$peer_if" up
  ip -o link show "$local_if" | cut -d: -f1
  ;;
ifindex)
  in_ns "${2:-}" ip -o link show "$1" | cut -d: -f1
  ;;
mac)
  in_ns "${2:-}" ip -o link show "$1" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'
  ;;
del)
  ip link del "$1"
  ;;
rm-ns)
  ip netns del "$1"
  ;;
*)
  usage
  ;;
esac
