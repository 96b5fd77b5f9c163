#!/usr/bin/env bash
# The allow-list of the orvaCmd stand-in, inside the sandbox: the shapes it
# runs and the ones it refuses.
set -uo pipefail
cmd=$(dirname "$(readlink -f "$0")")/orvaCmd
fail=0
expect() {
  local want=$1
  shift
  "$cmd" "$@" > /dev/null 2>&1 < /dev/null
  local rc=$?
  if { [ "$want" = ok ] && [ $rc -eq 126 ]; } || { [ "$want" = refused ] && [ $rc -ne 126 ]; }; then
    echo "FAIL: expected $want: $* (status $rc)"
    fail=1
  fi
}
mkdir -p /etc/network /etc/sysconfig/network-scripts /var/run/dravon/orv-lldp
expect ok route -n
expect ok cat /sys/class/net/lo/address
expect ok ls /var/run/dravon/orv-lldp
expect ok rm -f /etc/sysconfig/network-scripts/ifcfg-eth1
expect ok ifconfig lo
expect ok ip -4 -o addr show dev lo
expect ok ip -4 route show table all dev lo
expect ok ip link set lo up
expect ok ovs-vsctl --if-exists del-port orv-switch.0 orv-mgmt.eth1
expect ok ovs-appctl -t ovs-vswitchd bond/set-active-slave orv-uplink.0 eth1
for bad in "ovs-vsctl --db=tcp:10.0.0.1:6640 show" "ovs-vsctl emer-reset" "ovs-vsctl -- --id=@x create qos" \
  "ovs-appctl -t ovs-vswitchd exit" "ovs-appctl -t /var/run/dravon/orv-lldp/orv-lldpd.ctl exit" "ifconfig lo down" \
  "ifconfig lo 0 up" "ip link set lo down" "ip -4 -o addr show dev lo;x" "ip route add -x dev lo" \
  "ip addr add 10.0.0.1/24 dev lo label x" "ip route flush table main"; do
  # shellcheck disable=SC2086
  expect refused $bad
done
expect ok ovs-vsctl --timeout=10 port-to-br orv-mgmt.eth1
expect ok ovs-appctl --timeout=3 -t ovs-vswitchd dpif/show
expect refused ovs-vsctl --timeout=10 emer-reset
expect refused ovs-vsctl --timeout=x list-br
expect ok ip -4 -o addr show
expect ok ip -4 route show table all
# A batch runs only when each of its lines is a shape that runs alone.
batch() {
  local want=$1 input=$2 rc
  shift 2
  printf '%b' "$input" | "$cmd" "$@" > /dev/null 2>&1
  rc=$?
  if { [ "$want" = ok ] && [ $rc -eq 126 ]; } || { [ "$want" = refused ] && [ $rc -ne 126 ]; }; then
    echo "FAIL: expected $want: batch [$input] to $* (status $rc)"
    fail=1
  fi
}
batch ok 'addr show\nroute show table all\n' ip -4 -o -batch -
batch ok 'link set lo up\n' ip -batch -
for bad in 'netns exec x sh\n' 'link set lo up\nroute flush table main\n' 'addr add 10.0.0.1/24 dev lo label x\n' '' \
  'link set lo up\n\n'; do
  batch refused "$bad" ip -batch -
done
batch refused 'addr show\n' ip -n x -batch -
# The switch and interface tools, stood in on PATH: an accepted shape runs
# the tool with its arguments unchanged, any other is refused before it runs.
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
for tool in ovs-vsctl ovs-appctl ifconfig; do
  # shellcheck disable=SC2016
  printf '#!/bin/sh\necho "ran $(basename "$0") $*"\n' > "$stubs/$tool"
  chmod +x "$stubs/$tool"
done
shape() {
  local want=$1 out rc
  shift
  out=$(PATH="$stubs:$PATH" "$cmd" "$@" 2>&1 < /dev/null)
  rc=$?
  if [ "$want" = ok ]; then
    if [ $rc -ne 0 ] || [ "$out" != "ran $*" ]; then
      echo "FAIL: expected to run: $* (status $rc: $out)"
      fail=1
    fi
  elif [ $rc -ne 126 ] || [[ $out != "orvaCmd: refused: "* ]]; then
    echo "FAIL: expected refused: $* (status $rc: $out)"
    fail=1
  fi
}
mac='"52:54:00:ab:cd:ef"'
while IFS='|' read -r want args; do
  eval "set -- $args"
  shape "$want" "$@"
done << SHAPES
ok|ovs-vsctl list-br
ok|ovs-vsctl list br
ok|ovs-vsctl list-ports orv-switch.0
ok|ovs-vsctl port-to-br orv-uplink.0
ok|ovs-vsctl add-br orv-switch.0
ok|ovs-vsctl del-br orv-switch.0
ok|ovs-vsctl add-br orv-managed -- set bridge orv-managed external_ids:bridge-id=orv-managed fail_mode=secure
ok|ovs-vsctl add-port orv-switch.0 eth1 -- set port eth1 name=orv-uplink.0
ok|ovs-vsctl add-bond orv-switch.0 orv-uplink.0 eth1 eth2 eth3
ok|ovs-vsctl add-port orv-switch.0 orv-mgmt.eth1 -- set interface orv-mgmt.eth1 type=internal -- set interface orv-mgmt.eth1 'mac=$mac'
ok|ovs-vsctl add-port orv-switch.0 orv-vtep0.0 tag=10 -- set interface orv-vtep0.0 type=internal
ok|ovs-vsctl set port orv-uplink.0 lacp=active
ok|ovs-vsctl set port orv-uplink.0 lacp=passive
ok|ovs-vsctl set port orv-uplink.0 bond_mode=active-backup
ok|ovs-vsctl set port orv-vtep0.0 tag=4095
ok|ovs-vsctl set interface orv-vtep0.0 'mac=$mac'
ok|ovs-vsctl del-port orv-switch.0 orv-vtep0.0
ok|ovs-vsctl --if-exists del-port orv-switch.0 orv-mgmt.eth1
ok|ovs-vsctl find port name=orv-uplink.0
ok|ovs-vsctl find interface
ok|ovs-vsctl get interface eth1 error
ok|ovs-appctl -t ovs-vswitchd bond/set-active-slave orv-uplink.0 eth1
ok|ovs-appctl -t /var/run/dravon/orv-lldp/orv-lldpd.ctl lldpd/start
ok|ovs-appctl -t /var/run/dravon/orv-lldp/orv-lldpd.ctl.42 lldpd/stop
ok|ifconfig eth1
ok|ifconfig eth1 0
ok|ifconfig orv-vtep0.0 mtu 1600
refused|ovs-vsctl
refused|ovs-vsctl show
refused|ovs-vsctl emer-reset
refused|ovs-vsctl --db=tcp:10.0.0.1:6640 list-br
refused|ovs-vsctl list-br --db=tcp:10.0.0.1:6640
refused|ovs-vsctl list interface
refused|ovs-vsctl add-br br-int
refused|ovs-vsctl del-br orv-managed
refused|ovs-vsctl del-br 'orv-switch.0;x'
refused|ovs-vsctl add-port orv-switch.0 eth1
refused|ovs-vsctl add-port br-ex eth1 -- set port eth1 name=orv-uplink.0
refused|ovs-vsctl add-port orv-switch.0 eth1 -- set port eth2 name=orv-uplink.0
refused|ovs-vsctl add-port orv-switch.0 eth1 -- set port eth1 name=eth9
refused|ovs-vsctl add-port orv-switch.0 orv-mgmt.eth1 -- set interface orv-mgmt.eth1 type=internal -- set interface orv-mgmt.eth1 mac=x
refused|ovs-vsctl add-port orv-switch.0 orv-mgmt.eth1 -- set interface orv-mgmt.eth1 type=internal -- set interface eth1 'mac=$mac'
refused|ovs-vsctl add-port orv-switch.0 orv-vtep0.0 tag=4096 -- set interface orv-vtep0.0 type=internal
refused|ovs-vsctl add-port orv-switch.0 orv-vtep0.0 tag=10 -- set interface orv-vtep0.0 type=patch
refused|ovs-vsctl add-bond orv-switch.0 orv-uplink.0 eth1
refused|ovs-vsctl add-bond orv-switch.0 orv-uplink.0 eth1 'eth2 eth3'
refused|ovs-vsctl set port orv-uplink.0 lacp=off
refused|ovs-vsctl set port eth1 tag=10
refused|ovs-vsctl set port orv-vtep0.0 tag=10 trunks=1
refused|ovs-vsctl set interface orv-vtep0.0 type=patch
refused|ovs-vsctl set bridge orv-switch.0 fail_mode=standalone
refused|ovs-vsctl del-port orv-switch.0 eth1
refused|ovs-vsctl --if-exists del-br orv-switch.0
refused|ovs-vsctl find port 'name=eth1;x'
refused|ovs-vsctl get interface eth1 options
refused|ovs-vsctl -- --id=@x create qos
refused|ovs-appctl -t ovs-vswitchd exit
refused|ovs-appctl -t ovs-vswitchd bond/set-active-slave orv-uplink.0
refused|ovs-appctl -t /var/run/dravon/orv-lldp/orv-lldpd.ctl exit
refused|ovs-appctl -t /var/run/dravon/orv-lldp/../../../tmp/x lldpd/start
refused|ovs-appctl -t /tmp/orv-lldpd.ctl lldpd/start
refused|ovs-appctl lldpd/start
refused|ifconfig
refused|ifconfig lo down
refused|ifconfig lo 0 up
refused|ifconfig lo 10.0.0.1
refused|ifconfig lo mtu big
refused|ifconfig eth1-but-far-too-long
SHAPES
for bad in "sh -c true" "route del default" "route add default gw 1.2.3.4;true" "cat /etc/shadow" \
  "cat /sys/class/net/../../etc/address" "rm -f /etc/passwd" "rm -rf /etc/sysconfig/network-scripts/ifcfg-x" \
  "rm -f /etc/sysconfig/network-scripts/ifcfg-../x" "ls /" "replace-file /etc/passwd" \
  "sysctl -w net/ipv4/ip_forward=1" "sudo true"; do
  # shellcheck disable=SC2086
  expect refused $bad
done
printf 'auto lo\n' > /etc/network/interfaces
chmod 0640 /etc/network/interfaces
printf 'auto lo\niface lo inet loopback\n' | "$cmd" replace-file /etc/network/interfaces || fail=1
[ "$(cat /etc/network/interfaces)" = "$(printf 'auto lo\niface lo inet loopback')" ] || { echo "FAIL: content"; fail=1; }
[ "$(stat -c %a /etc/network/interfaces)" = 640 ] || { echo "FAIL: mode not kept"; fail=1; }
printf 'DEVICE=x\n' | "$cmd" replace-file /etc/sysconfig/network-scripts/ifcfg-orv-vtep0.0 || fail=1
[ "$(stat -c '%U:%G %a' /etc/sysconfig/network-scripts/ifcfg-orv-vtep0.0)" = "root:root 644" ] ||
  { echo "FAIL: new file owner or mode"; fail=1; }
[ -z "$(ls /etc/network | grep orvaCmd)" ] || { echo "FAIL: temporary file left"; fail=1; }
exit $fail
