#!/usr/bin/env bash
# node-status-plugin answers a node status pull on a KVM host, and
# tn-status-reporter answers NIC/bond and tunnel pulls from a real
# ovsdb-server, both through the bus-agent stand-in.
# Usage: bash 27-node-status.sh BUILD_DIR   (inside the sandbox)
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
proto="$src/clients/crestol/framework/proto"
ovs="$src/testbed/ovs/ovs.sh"
work=$(mktemp -d)
# shellcheck source=testbed/demo.d/lib/cleanup.bash
. "$src/testbed/demo.d/lib/cleanup.bash"
node="" tn=""
# The host's issue file and devices, put back at the end: later steps
# share the sandbox.
cp -a /etc/orv_issue "$work/issue.saved" 2>/dev/null || true
links_before=$(links)
cleanup() {
  stop_processes "$node" "$tn" "${agent_PID:-}"
  "$ovs" stop "$work/ovs" >/dev/null 2>&1 || true
  drop_links_since "$links_before"
  if [ -e "$work/issue.saved" ]; then
    cp -a "$work/issue.saved" /etc/orv_issue
  else
    rm -f /etc/orv_issue
  fi
  rm -rf "$work"
}
trap cleanup EXIT

coproc agent { "$build/testbed/zubAgent/zubAgent"; }
read -r _ <&"${agent[0]}"   # listening
cmd() { echo "$1" >&"${agent[1]}"; read -r reply <&"${agent[0]}"; echo "$reply"; }

conn_of() {
  for _ in $(seq 100); do
    r=$(cmd "conn $1")
    if [ "${r%% *}" = ok ]; then echo "${r#ok }"; return; fi
    sleep 0.1
  done
  echo "$1 never registered" >&2
  exit 1
}

# pull CONN APP TYPE FRAME: a status pull for TYPE, the reply in text form.
pull() {
  local req b64 len hex
  req=$(echo "data_request { target_type: \"$3\" }" |
    protoc -I "$proto" --encode=com.dravon.orv.management.agg.messaging.ClientDataRequestMsg crestol.proto | base64 -w0)
  len=$(echo "$req" | base64 -d | wc -c)
  cmd "push $1 {\"msg_type\": {\"\$numberLong\": \"8\"}, \"app_type\": \"$2\", \"amqp_headers\": {\"__TypeId__\": \"com.dravon.orv.management.agg.messaging.ClientDataRequestMsg\", \"amqp_correlationId\": \"c$4\", \"amqp_replyTo\": \"r\"}, \"amqp_payload\": {\"\$binary\": {\"base64\": \"$req\", \"subType\": \"00\"}}, \"payload_len\": {\"\$numberLong\": \"$len\"}}" > /dev/null
  cmd "wait-count $1 $(($4 + 1)) 15000" > /dev/null
  hex=$(cmd "get $1 $4 amqp_payload"); hex=${hex##*:}
  echo "$hex" | xxd -r -p | protoc -I "$proto" --decode="$3" "$5"
}

echo "node-type: orv-kvm" > /etc/orv_issue
ip tuntap add t0 mode tap && ip addr add 192.168.1.5/24 dev t0 && ip link set t0 up
"$build/clients/crestol/verticals/node/node-status-plugin" > "$work/node.out" 2>&1 &
node=$!
c=$(conn_of HostNodeStatusVertical)
status=$(pull "$c" HostNodeStatusVertical com.dravon.orv.management.crestol.node.NodeStatusPropertiesMsg 1 host_node_status.proto)
cpus=$(awk '/cpu_cores:/ {print $2}' <<<"$status")
ifaces=$(grep -c '^interface_status {' <<<"$status")
echo "node-status-plugin: $cpus cpus, $ifaces interfaces"

mkdir -p "$work/ovs"
"$ovs" start "$work/ovs" > /dev/null
vsctl() { ovs-vsctl --no-wait --db="unix:$work/ovs/db.sock" "$@"; }
vsctl add-bond br0 bond0 eth1 eth2
vsctl add-port br0 eth3
vsctl add-port br0 vx1 -- set Interface vx1 type=vxlan options:remote_ip=10.0.0.1 external_ids:vtep-interface=t0
vsctl add-port br0 gv1 -- set Interface gv1 type=geneve options:remote_ip=10.0.0.2
"$build/clients/crestol/verticals/transport_node_status/kvm/tn-status-reporter" "unix:$work/ovs/db.sock" \
  > "$work/tn.out" 2>&1 &
tn=$!
c=$(conn_of TransportNodeStatusVertical)
pb=com.dravon.orv.management.crestol.transport_node_status
# Replies are taken whole first: a pipeline's subshell has no coprocess.
reply=$(pull "$c" TransportNodeStatusVertical $pb.PnicBondsMsg 1 transport_node_status.proto)
nics=$(grep -c '^pnic_bonds {' <<<"$reply")
reply=$(pull "$c" TransportNodeStatusVertical $pb.TunnelsMsg 2 transport_node_status.proto)
tunnels=$(grep -c '^tunnels {' <<<"$reply")
echo "tn-status-reporter: $nics NICs/bonds, $tunnels tunnels"

kill -TERM "$tn" "$node"
wait "$tn" || true
wait "$node" || true
tn="" node=""
