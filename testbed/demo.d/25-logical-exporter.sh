#!/usr/bin/env bash
# logical-exporter: the real switch with br-int (controller set) and br-x
# (none), the orv-agent and ovs-rutd control-socket stand-ins, the bus-agent
# stand-in; the program registers its four verticals and answers a port
# status pull, an on-demand logical-port counter request from br-int's noted
# flows, a software status pull, a router-port ARP pull and an overwrite
# poll of router-port counters; the firewall collector's first dump of the
# managed bridge's table 45 (an OpenFlow switch stand-in on its fixed
# socket) answers a summation poll of "DFWRuleStats".
# Usage: bash 25-logical-exporter.sh BUILD_DIR   (inside the sandbox)
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
proto="$src/clients/crestol/framework/proto"
kvm="$src/clients/crestol/verticals/logical_exporter/kvm"
work=$(mktemp -d)
ovs="$work/ovs"
# shellcheck source=testbed/demo.d/lib/cleanup.bash
. "$src/testbed/demo.d/lib/cleanup.bash"
# What this step adds to the host's folders, taken away at the end: later
# steps share the sandbox.
made=()
for d in /var/run/dravon/orv-agent /var/run/openvswitch /etc/dravon/orv-wedra; do
  [ -e "$d" ] || made+=("$d")
done
links_before=$(links)
mkdir -p "$ovs" /var/run/dravon/orv-agent
export OVS_RUNDIR=$ovs
cleanup() {
  stop_processes "${prog:-}" "${ofsw:-}" "${agentctl:-}" "${rutd:-}" "${agent_PID:-}"
  "$src/testbed/ovs/ovs.sh" stop "$ovs" >/dev/null 2>&1 || true
  drop_links_since "$links_before"
  rm -f /var/run/openvswitch/orv-managed.mgmt /var/run/dravon/orv-agent/orva-ctl
  rm -rf "$work" "${made[@]}"
}
trap cleanup EXIT

"$src/testbed/ovs/ovs.sh" start "$ovs" --vswitchd >/dev/null 2>&1
LEXP_CONTROLLED=br-int bash "$kvm/test/ovsBridges.sh" "$ovs"
LEXP_CONTROLLED=br-int bash "$kvm/test/ovsBridges.sh" "$ovs" flows

p1=12345678-9abc-def0-0123-456789abcdef
p2=aabbccdd-0011-2233-4455-667788990011
cat > "$work/agent" <<REPLIES
@ lport/status
Port Status
$p1 up
$p2 up
@ lport/list
Port Switch Control
$p1 ls1 Up
$p2 ls1 Up
@ lif/list
Port Router Control
$p2 lr1 Up
REPLIES
printf '@ neigh/show %s\nHDR\n1 reach 10.0.0.5 02:00:00:00:00:05\n1 stale 10.0.0.6 02:00:00:00:00:06\n' "$p2" > "$work/rutd"
standin="$build/testbed/unixctlStandin/orv_unixctl_standin"
"$standin" --socket /var/run/dravon/orv-agent/orva-ctl --replies "$work/agent" > /dev/null 2>&1 &
agentctl=$!
"$standin" --rutd --replies "$work/rutd" > /dev/null 2>&1 &
rutd=$!

# Two entries of rule 7 and one of rule 1234 that saw new connections.
mkdir -p /var/run/openvswitch
"$build/testbed/ofSwitch/orv_of_switch" /var/run/openvswitch/orv-managed.mgmt 7:10:1000 7:5:500 1234:10:640:new \
  > "$work/ofswitch" 2>&1 &
ofsw=$!
for _ in $(seq 100); do grep -q listening "$work/ofswitch" && break; sleep 0.05; done

coproc agent { "$build/testbed/zubAgent/zubAgent"; }
read -r _ <&"${agent[0]}"   # listening
cmd() { echo "$1" >&"${agent[1]}"; read -r reply <&"${agent[0]}"; echo "$reply"; }

"$build/clients/crestol/verticals/logical_exporter/kvm/logical-exporter" "$ovs" > "$work/out" 2>&1 &
prog=$!
declare -A conns
for app in Crestol-L2-Switching Crestol-Routing DFWRuleStats FabricStats; do
  for _ in $(seq 100); do
    r=$(cmd "conn $app")
    if [ "${r%% *}" = ok ]; then conns[$app]=${r#ok }; break; fi
    sleep 0.1
  done
  [ -n "${conns[$app]:-}" ] || { echo "logical-exporter: $app never registered"; exit 1; }
done
echo "logical-exporter: registered Crestol-L2-Switching, Crestol-Routing, DFWRuleStats, FabricStats"

# ask APP TYPE PROTO-FILE TEXT REPLY-TYPE REPLY-PROTO: sends TEXT (protobuf
# text of TYPE) to APP's connection and prints the decoded reply.
agg=com.dravon.orv.management.agg.messaging
ask() {
  local conn=${conns[$1]} req len hex n
  n=$(cmd "count $conn"); n=${n#ok }
  req=$(protoc -I "$proto" --encode="$2" "$3" <<<"$4" | base64 -w0)
  len=$(echo "$req" | base64 -d | wc -c)
  cmd "push $conn {\"msg_type\": {\"\$numberLong\": \"8\"}, \"app_type\": \"$1\", \"amqp_headers\": {\"__TypeId__\": \"$2\", \"amqp_correlationId\": \"c1\", \"amqp_replyTo\": \"r1\"}, \"amqp_payload\": {\"\$binary\": {\"base64\": \"$req\", \"subType\": \"00\"}}, \"payload_len\": {\"\$numberLong\": \"$len\"}}" > /dev/null
  cmd "wait-count $conn $((n + 1)) 10000" > /dev/null
  hex=$(cmd "get $conn $n amqp_payload"); hex=${hex##*:}
  echo "$hex" | xxd -r -p | protoc -I "$proto" --decode="$5" "$6" 2>/dev/null
}

status=$(ask Crestol-L2-Switching $agg.ClientDataRequestMsg crestol.proto \
  "data_request { target_type: \"com.dravon.orv.management.crestol.l2.HostLogicalPortStatusMsg\" target_id: \"$p1\" target_id: \"$p2\" }" \
  com.dravon.orv.management.crestol.l2.HostLogicalPortStatusMsg logical_port.proto)
echo "logical-exporter: port status $(grep -o 'state: [A-Z]*' <<<"$status" | awk '{print $2}' | paste -sd, -)"

reply=$(ask Crestol-L2-Switching $agg.OnDemandStatsRequestMsg crestol.proto \
  "target_request { target_type: \"LogicalPort\" target_id { sId: \"$p1\" } } target_request { target_type: \"LogicalPort\" target_id { sId: \"$p2\" } }" \
  $agg.OnDemandStatsResponseMsg crestol.proto)
ports=$(grep -c 'target_stats {' <<<"$reply" || true)
counters=$(grep -c 'counter:' <<<"$reply" || true)
echo "logical-exporter: $ports ports, $counters counters from br-int"

mkdir -p /etc/dravon/orv-wedra
printf '\x02\x00\x00\x00' > /etc/dravon/orv-wedra/software_status
sw=$(ask FabricStats $agg.ClientDataRequestMsg crestol.proto \
  "data_request { target_type: \"com.dravon.orv.management.crestol.fabric_install_status.SoftwareStatusMsg\" target_id: \"host\" }" \
  com.dravon.orv.management.crestol.fabric_install_status.SoftwareStatusMsg fabric_install_status.proto)
echo "logical-exporter: software status $(awk '/host_software_status/ {print $2}' <<<"$sw")"
arp=$(ask Crestol-Routing $agg.ClientDataRequestMsg crestol.proto \
  "data_request { target_type: \"com.dravon.orv.management.crestol.l3.LogicalRouterPortArpTableMsg\" target_id: \"$p2\" }" \
  com.dravon.orv.management.crestol.l3.LogicalRouterPortArpTableMsg crestol_l3_msg.proto)
echo "logical-exporter: router port ARP $(awk '/ip:/ {print $2}' <<<"$arp" | tr -d '"' | paste -sd, -)"
rp=$(ask Crestol-Routing $agg.PullOverwriteStatsRequestMsg crestol.proto "" $agg.OverwriteStatsResponseMsg crestol.proto)
echo "logical-exporter: router port overwrite poll: $(grep -c 'counter:' <<<"$rp" || true) counters"

fw=$(ask DFWRuleStats $agg.PullSummationStatsRequestMsg crestol.proto "seq_num: 1 last_ack: 0" \
  $agg.SummationStatsResponseMsg crestol.proto)
echo "firewall: $(grep -c 'target_id {' <<<"$fw" || true) rules collected"

kill -0 "$prog" && echo "logical-exporter: still running"
cmd quit > /dev/null || true

# SIGTERM ends it, with the bus agent gone and whichever of its threads the
# signal reaches.
sleep 1
kill -TERM "$prog"
for _ in $(seq 30); do kill -0 "$prog" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$prog" 2>/dev/null; then
  echo "logical-exporter: still running 3 s after SIGTERM" >&2
  exit 1
fi
prog=
