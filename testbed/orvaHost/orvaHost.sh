#!/usr/bin/env bash
# A KVM host for orva's host-configuration tests, inside testbed/sandbox:
# the real ovsdb-server and ovs-vswitchd on a temporary database with their
# default sockets under the sandbox's private /var/run/openvswitch, NICs
# eth1..eth3 as veth pairs into a namespace, /sys remounted for this network
# namespace, and a directory of shims to put first in PATH:
#   ovs-vsctl     logs its arguments to DIR/vsctl.log and makes every added
#                 bridge a netdev bridge (there is no kernel datapath here);
#                 it hangs while a file DIR/vsctl-hang-WORD exists for one
#                 of its words (a hung ovsdb-server, as a command sees it);
#                 while DIR/vsctl-warning exists, prints it on standard error
#                 first, as a warning with status 0;
#   lsb_release   prints DIR/distribution (Ubuntu unless written);
#   sudo          runs ifup and ifdown only.
# ifup and ifdown are the distribution's own (ifupdown), on the sandbox's
# copy of /etc/network/interfaces and its own state under /run/network.
# DIR/ifshim holds stand-ins for the cases the real ones cannot run here
# (a DHCP stanza: no DHCP server answers in the sandbox): put it first in
# PATH for those. They apply or remove a stanza's (or ifcfg file's) address
# and link state with ip (a DHCP stanza's address is the lease that
# /run/dhcp-standin/leases, "MAC ADDRESS/PREFIX" lines, gives the device's
# MAC; none without one) and MTU, keep ifupdown's /run/network/ifstate,
# add no route, hang while DIR/ifup-hang exists, and log to DIR/if.log.
# It also writes /etc/dravon/orva/dhclient-stop (logs to DIR/dhclient.log).
#
#   orvaHost.sh start DIR    prints DIR/bin, the shim directory
#   orvaHost.sh stop DIR
set -euo pipefail
cmd=${1:?usage: $0 start|stop DIR}
dir=$(readlink -f "${2:?usage: $0 start|stop DIR}")
here=$(dirname "$(readlink -f "$0")")

# It adds NICs, mounts /sys and writes /etc: only where testbed/sandbox
# made /etc a private overlay, never on the machine itself.
if ! grep -q '^orv-sandbox /etc overlay ' /proc/self/mounts; then
  echo "$0: refusing to run outside testbed/sandbox (no private mount namespace)" >&2
  exit 2
fi

case $cmd in
start)
  mkdir -p "$dir/bin" /var/run/openvswitch /etc/dravon/orva /etc/network /etc/dhcp \
    /etc/sysconfig/network-scripts /run/network
  # A second start finds it mounted already.
  mount -t sysfs sysfs /sys 2>/dev/null || true
  ip netns add orvapeer
  for n in 1 2 3; do
    "$here/../veth/veth.sh" pair "eth$n" "peer$n" orvapeer "52:54:00:00:00:0$n" > /dev/null
  done
  ovsdb-tool create "$dir/conf.db" /usr/share/openvswitch/vswitch.ovsschema
  ovsdb-server "$dir/conf.db" --remote=punix:/var/run/openvswitch/db.sock --pidfile --detach --no-chdir \
    --log-file="$dir/ovsdb-server.log" -vconsole:off
  ovs-vsctl --no-wait init
  ovs-vswitchd --disable-system --pidfile --detach --no-chdir --log-file="$dir/ovs-vswitchd.log" -vconsole:off
  for i in $(seq 100); do
    ovs-appctl -t ovs-vswitchd version > /dev/null 2>&1 && break
    sleep 0.05
  done

  cat > "$dir/bin/ovs-vsctl" <<SHIM
#!/usr/bin/env bash
printf '%s\n' "\$*" >> "$dir/vsctl.log"
for w in "\$@"; do while [ -e "$dir/vsctl-hang-\$w" ]; do sleep 0.1; done; done
[ -e "$dir/vsctl-warning" ] && cat "$dir/vsctl-warning" >&2
args=()
while [ \$# -gt 0 ]; do
  args+=("\$1")
  if [ "\$1" = add-br ] && [ \$# -ge 2 ]; then
    args+=("\$2" -- set bridge "\$2" datapath_type=netdev)
    shift
  fi
  shift
done
exec /usr/bin/ovs-vsctl "\${args[@]}"
SHIM
  echo Ubuntu > "$dir/distribution"
  printf '#!/bin/sh\ncat %s/distribution\n' "$dir" > "$dir/bin/lsb_release"
  mkdir -p "$dir/ifshim"
  cat > "$dir/ifshim/ifup" <<SHIM
#!/usr/bin/env bash
# Applies the address of the interface's stanza or ifcfg file; no route.
intf=\$1
echo "\$(basename "\$0") \$intf" >> "$dir/if.log"
# ifupdown's record of the interfaces it brought up, as it keeps it.
sed -i "/^\$intf=/d" /run/network/ifstate 2>/dev/null
if [ "\$(basename "\$0")" = ifdown ]; then
  ip addr flush dev "\$intf" 2>/dev/null || true
  ip link set "\$intf" down 2>/dev/null || true
  exit 0
fi
while [ -e "$dir/ifup-hang" ]; do sleep 0.1; done
echo "\$intf=\$intf" >> /run/network/ifstate
addr= mask= dhcp=0 mtu=
if [ -f "/etc/sysconfig/network-scripts/ifcfg-\$intf" ]; then
  addr=\$(sed -n 's/^IPADDR=//p' "/etc/sysconfig/network-scripts/ifcfg-\$intf")
  mask=\$(sed -n 's/^NETMASK=//p' "/etc/sysconfig/network-scripts/ifcfg-\$intf")
elif [ -f /etc/network/interfaces ]; then
  IFS='|' read -r addr mask dhcp mtu < <(awk -v i="\$intf" '
    \$1 == "iface" && NF == 4 { on = (\$2 == i); if (on) d = (\$4 == "dhcp"); next }
    on && \$1 == "address" { a = \$2 } on && \$1 == "netmask" { m = \$2 } on && \$1 == "mtu" { u = \$2 }
    END { print a "|" m "|" d + 0 "|" u }' /etc/network/interfaces)
fi
[ -n "\$mtu" ] && ip link set "\$intf" mtu "\$mtu"
ip link set "\$intf" up
if [ "\${dhcp:-0}" = 1 ]; then
  # A DHCP client's lease: the address that /run/dhcp-standin/leases
  # gives the device's MAC.
  addr=\$(awk -v m="\$(cat /sys/class/net/\$intf/address)" '\$1 == m { print \$2 }' /run/dhcp-standin/leases 2>/dev/null)
  mask=\${addr#*/} addr=\${addr%/*}
fi
if [ -n "\$addr" ]; then
  ip addr flush dev "\$intf"
  ip addr add "\$addr/\${mask:-255.255.255.0}" dev "\$intf"
fi
SHIM
  cp "$dir/ifshim/ifup" "$dir/ifshim/ifdown"
  cat > "$dir/bin/sudo" <<'SHIM'
#!/bin/sh
case $1 in
  ifup|ifdown) exec "$@" ;;
  *) echo "sudo: $1 is not allowed" >&2; exit 1 ;;
esac
SHIM
  printf '#!/bin/sh\necho "$1" >> %s/dhclient.log\n' "$dir" > /etc/dravon/orva/dhclient-stop
  chmod 755 "$dir"/bin/* "$dir"/ifshim/* /etc/dravon/orva/dhclient-stop
  echo "$dir/bin"
  ;;
stop)
  # The daemons keep their pid files in their default run directory.
  "$here/../ovs/ovs.sh" stop /var/run/openvswitch
  ip netns del orvapeer 2>/dev/null || true
  for n in 1 2 3; do ip link del "eth$n" 2>/dev/null || true; done
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
