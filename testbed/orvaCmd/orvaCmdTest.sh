#!/usr/bin/env bash
# The allow-list of the orvaCmd stand-in, inside the sandbox.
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
expect ok ip -4 route show dev lo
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
