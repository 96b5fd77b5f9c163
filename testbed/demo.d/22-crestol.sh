#!/usr/bin/env bash
# libcrestol: a firewall vertical program registers with the bus-agent
# stand-in, answers a summation pull (full set, then a delta), and stops on
# SIGTERM with Start returning 0.
# Usage: bash 22-crestol.sh BUILD_DIR   (inside the sandbox)
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
proto="$src/clients/crestol/framework/proto"
work=$(mktemp -d)
# shellcheck source=testbed/demo.d/lib/cleanup.bash
. "$src/testbed/demo.d/lib/cleanup.bash"
trap 'stop_processes "${prog:-}" "${agent_PID:-}"; rm -rf "$work"' EXIT

coproc agent { "$build/testbed/zubAgent/zubAgent"; }
read -r _ <&"${agent[0]}"   # listening
cmd() { echo "$1" >&"${agent[1]}"; read -r reply <&"${agent[0]}"; echo "$reply"; }

echo 100 > "$work/hits"
"$build/clients/crestol/framework/test/programs/crestol_dfw_program" DfwTest "$work/hits" > "$work/out" 2>&1 &
prog=$!
conn=""
for _ in $(seq 100); do
  r=$(cmd "conn DfwTest")
  if [ "${r%% *}" = ok ]; then conn=${r#ok }; break; fi
  sleep 0.1
done
[ -n "$conn" ] || { echo "crestol: DfwTest never registered"; exit 1; }
echo "crestol: DfwTest registered with the zub agent (connection $conn)"

pull() {  # seq ack base64-of-request frame
  cmd "push $conn {\"msg_type\": {\"\$numberLong\": \"8\"}, \"app_type\": \"DfwTest\", \"amqp_headers\": {\"__TypeId__\": \"com.dravon.orv.management.agg.messaging.PullSummationStatsRequestMsg\", \"amqp_correlationId\": \"c$1\", \"amqp_replyTo\": \"r1\"}, \"amqp_payload\": {\"\$binary\": {\"base64\": \"$3\", \"subType\": \"00\"}}, \"payload_len\": {\"\$numberLong\": \"4\"}}" > /dev/null
  cmd "wait-count $conn $(($4 + 1)) 5000" > /dev/null
  hex=$(cmd "get $conn $4 amqp_payload"); hex=${hex##*:}
  echo "$hex" | xxd -r -p | protoc -I "$proto" --decode=com.dravon.orv.management.agg.messaging.SummationStatsResponseMsg crestol.proto \
    | awk '/seq_num/ && !s {s=$2} /value:/ {v=$2} END {print "seq_num " s ", hits " v}'
}
echo "crestol: summation (seq 1, ack 0) answered with $(pull 1 0 CAEQAA== 1) (absolute)"
echo 150 > "$work/hits"
echo "crestol: summation (seq 2, ack 1) answered with $(pull 2 1 CAIQAQ== 2) (delta)"
kill -TERM "$prog"
wait "$prog" && rc=0 || rc=$?
echo "crestol: SIGTERM: program exited $rc, $(grep -o 'Start returned -\?[0-9]*' "$work/out")"
cmd quit > /dev/null || true
