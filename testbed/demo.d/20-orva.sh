#!/usr/bin/env bash
# The host agent orva: registers with the bus-agent stand-in, acknowledges
# one HostConfigMsg, realises it on ovsdb-server and ovs-vswitchd
# (testbed/orvaHost), answers it, and shuts down in order on SIGTERM. One
# line per step. Runs inside the sandbox (testbed/demo.sh).
# Usage: 20-orva.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
orva=$build/clients/orva/src/core/orva
work=$(mktemp -d /tmp/orva-demo.XXXXXX)
here=$(dirname "$(readlink -f "$0")")
host=$here/../orvaHost/orvaHost.sh
# shellcheck source=testbed/demo.d/lib/cleanup.bash
. "$here/lib/cleanup.bash"
orva_pid=
agent_pid=
lldp_pid=
# The host's files and mounts this step changes, put back at the end: later
# steps share the sandbox.
made=()
for d in /etc/dravon/orva /etc/sysconfig /var/run/dravon/orv-lldp /var/run/openvswitch; do
  [ -e "$d" ] || made+=("$d")
done
cp -a /etc/network/interfaces "$work/interfaces.saved" 2> /dev/null || true
sysfs=$(grep -c '^[^ ]* /sys ' /proc/self/mounts || true)
links_before=$(links)
netns_before=$(netns_dir_mounted && echo 1 || true)
cleanup() {
  stop_processes "$orva_pid" "$agent_pid" "$lldp_pid"
  "$host" stop "$work" > /dev/null 2>&1 || true
  drop_links_since "$links_before"
  release_netns_dir "$netns_before"
  # The host stand-in mounts a sysfs of this network namespace over /sys.
  while [ "$(grep -c '^[^ ]* /sys ' /proc/self/mounts || true)" -gt "$sysfs" ]; do
    umount /sys 2> /dev/null || umount -l /sys || break
  done
  if [ -e "$work/interfaces.saved" ]; then
    cp -a "$work/interfaces.saved" /etc/network/interfaces
  else
    rm -f /etc/network/interfaces
  fi
  rm -rf "$work" "${made[@]}"
}
trap cleanup EXIT

# The KVM host: Open vSwitch, NICs eth1..eth3, the network files and the
# LLDP daemon's control socket.
bin=$("$host" start "$work" 2> /dev/null)
export PATH=$bin:$PATH
printf 'auto lo\niface lo inet loopback\niface eth1 inet manual\n' > /etc/network/interfaces
mkdir -p /var/run/dravon/orv-lldp
printf '@ lldpd/start\nLLDP Daemon: Start sending LLDP frames\n@ lldpd/stop\nLLDP Daemon: Stopped sending LLDP frames\n' \
  > "$work/lldp.replies"
"$build/testbed/unixctlStandin/orv_unixctl_standin" --socket /var/run/dravon/orv-lldp/orv-lldpd.ctl \
  --replies "$work/lldp.replies" > "$work/lldp.out" 2> /dev/null &
lldp_pid=$!
for _ in $(seq 100); do grep -q ready "$work/lldp.out" 2> /dev/null && break; sleep 0.05; done

# The stand-in is scripted one line in, one line out, through two fifos
# (descriptors 3 and 4, which command substitutions inherit).
mkfifo "$work/in" "$work/out"
"$build/testbed/zubAgent/zubAgent" < "$work/in" > "$work/out" &
agent_pid=$!
exec 3> "$work/in" 4< "$work/out"
ask() {
  echo "$1" >&3
  local reply
  read -r reply <&4
  echo "$reply"
}
read -r listening <&4
case $listening in listening*) ;; *) echo "orva: bus-agent stand-in did not start" >&2; exit 1 ;; esac

echo '{"orva":{"runAsRoot":true}}' > "$work/orva.json"
"$orva" -config="$work/orva.json" &
orva_pid=$!

[ "$(ask 'wait-reg 1 10000')" = ok ] || { echo "orva: no registration" >&2; exit 1; }
conn=$(ask 'conn SwitchingVertical'); conn=${conn#ok }
echo "orva: registered with the bus agent as $(ask "get $conn 0 app_type" | sed 's/^ok utf8 //')"

# HostConfigMsg {config_version "v1", host_id "h1", transport_node_id "t1", host_config_msg_id "m1",
#   host_switches {switch_name "hs-a", mtu 1600, transport_vlan 10, subnet_mask "255.255.255.0",
#   pnics {eth1 as U1}, vteps {ip "10.1.1.5"}, LLDP sending}}
payload='{"$binary": {"base64": "CkAKBGhzLWESBBoCCAEaCgoEZXRoMRoCVTEiCgoIMTAuMS4xLjUwCjjADEIEaHMtYUoNMjU1LjI1NS4yNTUuMFgBEgJ2MSoCaDEyAnQxQgJtMQ==", "subType": "00"}}'
ask "push $conn {\"msg_type\": {\"\$numberLong\": \"8\"}, \"app_type\": \"SwitchingVertical\", \"amqp_headers\": {\"__TypeId__\": \"com.dravon.orv.switching.HostConfigMsg\", \"amqp_correlationId\": \"c-1\", \"amqp_replyTo\": \"r-1\"}, \"amqp_payload\": $payload, \"payload_len\": {\"\$numberLong\": \"82\"}}" > /dev/null
[ "$(ask "wait-count $conn 3 60000")" = ok ] || { echo "orva: no acknowledgement and reply" >&2; exit 1; }
for f in 1 2; do
  headers=$(ask "get $conn $f amqp_headers")
  key=$(ask "get $conn $f amqp_routing_key" | sed 's/^ok utf8 //')
  type=$(ask "get $conn $f msg_type" | sed 's/^ok int64 //')
  case $headers in
    *HostConfigAckMsg*) echo "orva: acknowledged HostConfigMsg m1 (type $type HostConfigAckMsg, routing key $key)" ;;
    *HostConfigMsg*)
      echo "orva: answered HostConfigMsg c-1 from its host-sync task thread (type $type, routing key $key)"
      answer=$(ask "get $conn $f amqp_payload" | sed 's/.*://')
      ;;
  esac
done
code=$(printf '%s' "$answer" | xxd -r -p | protoc --decode_raw | sed -n 's/^7: //p')
ports=$(ovs-vsctl list-ports orv-switch.0 | tr '\n' ' ')
echo "orva: created bridges $(ovs-vsctl list-br | tr '\n' ' ')with ports ${ports}on ovsdb-server; reply error_code $code"

kill -TERM "$orva_pid"
rc=0
wait "$orva_pid" || rc=$?
orva_pid=
echo "orva: SIGTERM, orderly shutdown, exit status $rc"
ask quit > /dev/null || true
[ "$rc" -eq 0 ]
