#!/usr/bin/env bash
# The host agent orva: registers with the bus-agent stand-in, acknowledges
# and answers one HostConfigMsg, and shuts down in order on SIGTERM. One line
# per step. Runs inside the sandbox (testbed/demo.sh).
# Usage: 20-orva.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
orva=$build/clients/orva/src/core/orva
work=$(mktemp -d /tmp/orva-demo.XXXXXX)
orva_pid=
agent_pid=
cleanup() {
  [ -n "$orva_pid" ] && kill "$orva_pid" 2>/dev/null || true
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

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

# HostConfigMsg {config_version "v1", host_id "h1", transport_node_id "t1", host_config_msg_id "m1"}
payload='{"$binary": {"base64": "EgJ2MSoCaDEyAnQxQgJtMQ==", "subType": "00"}}'
ask "push $conn {\"msg_type\": {\"\$numberLong\": \"8\"}, \"app_type\": \"SwitchingVertical\", \"amqp_headers\": {\"__TypeId__\": \"com.dravon.orv.switching.HostConfigMsg\", \"amqp_correlationId\": \"c-1\", \"amqp_replyTo\": \"r-1\"}, \"amqp_payload\": $payload, \"payload_len\": {\"\$numberLong\": \"16\"}}" > /dev/null
[ "$(ask "wait-count $conn 3 10000")" = ok ] || { echo "orva: no acknowledgement and reply" >&2; exit 1; }
for f in 1 2; do
  headers=$(ask "get $conn $f amqp_headers")
  key=$(ask "get $conn $f amqp_routing_key" | sed 's/^ok utf8 //')
  type=$(ask "get $conn $f msg_type" | sed 's/^ok int64 //')
  case $headers in
    *HostConfigAckMsg*) echo "orva: acknowledged HostConfigMsg m1 (type $type HostConfigAckMsg, routing key $key)" ;;
    *HostConfigMsg*) echo "orva: answered HostConfigMsg c-1 from its host-sync task thread (type $type, routing key $key)" ;;
  esac
done

kill -TERM "$orva_pid"
rc=0
wait "$orva_pid" || rc=$?
orva_pid=
echo "orva: SIGTERM, orderly shutdown, exit status $rc"
ask quit > /dev/null || true
[ "$rc" -eq 0 ]
