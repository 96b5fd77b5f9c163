#!/usr/bin/env bash
# Bridges for the counter tests on the real switch in DIR (started by
# testbed/ovs/ovs.sh): br-int and br-y with a controller, br-x without
# (LEXP_CONTROLLED names other controlled bridges, e.g. "br-int" alone).
#   ovsBridges.sh DIR           add the bridges
#   ovsBridges.sh DIR flows     add noted flows and count packets through them
set -euo pipefail
dir=$1
db=unix:$dir/db.sock
export OVS_RUNDIR=$dir
vsctl() { ovs-vsctl --db="$db" --timeout=10 "$@"; }

# Note bytes: 6 unread, header 80 03, the 16 key bytes, counter type, pad.
note() { echo "00.00.00.00.00.00.80.03.$1.$2.00.00.00.00.00"; }
key_a=12.34.56.78.9a.bc.de.f0.01.23.45.67.89.ab.cd.ef
key_b=aa.bb.cc.dd.00.11.22.33.44.55.66.77.88.99.00.11
frame=ffffffffffff0200000000010800450000140000000040ff0000c0a80001c0a80002
frame=$frame$(printf '0%.0s' $(seq 1 52))

controlled=${LEXP_CONTROLLED:-br-int br-y}
if [ "${2:-}" != flows ]; then
  for br in br-x $controlled; do
    vsctl add-br $br -- set bridge $br datapath_type=netdev fail_mode=secure
  done
  for br in $controlled; do
    vsctl set-controller $br tcp:127.0.0.1:1
  done
  exit 0
fi

for br in br-x $controlled; do
  ovs-ofctl add-flow "$dir/$br.mgmt" "priority=10,in_port=LOCAL,ip,actions=note:$(note $key_a 00),note:$(note $key_b 0c)"
  ovs-ofctl add-flow "$dir/$br.mgmt" "priority=5,in_port=LOCAL,actions=note:$(note $key_a 01)"
  ovs-ofctl add-flow "$dir/$br.mgmt" "priority=0,actions=note:$(note $key_a 02)"
  # A note with its header bytes the other way round counts for nothing.
  ovs-ofctl add-flow "$dir/$br.mgmt" "priority=7,in_port=LOCAL,ip,nw_dst=10.9.9.9,actions=note:00.00.00.00.00.00.03.80.$key_a.00.00.00.00.00.00"
  for _ in 1 2 3; do
    ovs-ofctl packet-out "$dir/$br.mgmt" "in_port=LOCAL packet=$frame actions=table"
  done
done
