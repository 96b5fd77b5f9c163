#!/usr/bin/env bash
# orva's second-platform back-end under its harness: the helper stand-in is
# started and logged in, net-qsw publishes "up", logical-switch messages
# from the bus-agent stand-in are batched, sent to the helper and
# acknowledged, and the host-daemon stand-in's messages are answered
# through the worker pool. Runs inside the sandbox (testbed/demo.sh).
# Usage: 21-orva-kry.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
src=$(cd "$(dirname "$0")/../.." && pwd)
harness_dir=$src/testbed/kryHarness
work=$(mktemp -d /tmp/orva-kry-demo.XXXXXX)
# shellcheck source=testbed/demo.d/lib/cleanup.bash
. "$src/testbed/demo.d/lib/cleanup.bash"
harness_pid=
agent_pid=
quard_pid=
cleanup() {
  stop_processes "$harness_pid" "$quard_pid" "$agent_pid"
  # Later steps share the sandbox: the platform's tools go away again.
  "$harness_dir/kryFakes.sh" --remove || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "orva back-end: $*" >&2; exit 1; }

"$harness_dir/kryFakes.sh"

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
case $listening in listening*) ;; *) fail "bus-agent stand-in did not start" ;; esac

"$harness_dir/fakes/fakeQuard.py" attach detach-empty add-network > "$work/quard.out" &
quard_pid=$!

head -c 24 /dev/urandom | base64 > "$work/password"
chmod 600 "$work/password"
echo '{"orva":{"runAsRoot":true},"mp":{"lsMsgBatchInterval":2,"lsMsgIncomingWaitInBatch":1}}' > "$work/orva.json"
"$build/testbed/kryHarness/kryHarness" --kry-version 7.0.3 --user orv-user --password-file "$work/password" \
  --qsw qsw0,qsw1 --config "$work/orva.json" > "$work/harness.out" &
harness_pid=$!

[ "$(ask 'wait-reg 1 30000')" = ok ] || fail "no registration"
conn=$(ask 'conn SwitchingVertical'); conn=${conn#ok }
grep -q "kryHarness: helper ready" "$work/harness.out" || fail "helper not ready"

# Three switches to create and one to remove, from one management-plane message.
tz=a1921250-382c-995d-2ae4-56c5c6fbe601
text="logical_switches { transport_zone_uuid: \"$tz\" revision: 1 logical_switch_uuid: \"b1921250-382c-995d-2ae4-56c5c6fbe611\" logical_switch_name: \"web\" operation: ADD_SWITCH }
logical_switches { transport_zone_uuid: \"$tz\" revision: 2 logical_switch_uuid: \"b1921250-382c-995d-2ae4-56c5c6fbe612\" logical_switch_name: \"app\" operation: ADD_SWITCH }
logical_switches { transport_zone_uuid: \"$tz\" revision: 3 logical_switch_uuid: \"b1921250-382c-995d-2ae4-56c5c6fbe613\" logical_switch_name: \"db\" operation: UPDATE_SWITCH }
logical_switches { transport_zone_uuid: \"$tz\" revision: 4 logical_switch_uuid: \"b1921250-382c-995d-2ae4-56c5c6fbe614\" operation: REMOVE_SWITCH }"
payload=$(printf '%s' "$text" | protoc --encode=com.dravon.orv.switching.LogicalSwitchMsg \
  -I "$src/clients/orva/src/proto" -I "$src/vantic/proto" "$src/clients/orva/src/proto/logical_switch.proto" | base64 -w0)
len=$(printf '%s' "$payload" | base64 -d | wc -c)
ask "push $conn {\"msg_type\": {\"\$numberLong\": \"3\"}, \"app_type\": \"SwitchingVertical\", \"amqp_headers\": {\"__TypeId__\": \"com.dravon.orv.switching.LogicalSwitchMsg\", \"amqp_correlationId\": \"c-1\", \"amqp_replyTo\": \"mp-ls\"}, \"amqp_payload\": {\"\$binary\": {\"base64\": \"$payload\", \"subType\": \"00\"}}, \"payload_len\": {\"\$numberLong\": \"$len\"}}" > /dev/null

# One acknowledgement per helper chunk: the removal, then the three applies.
[ "$(ask "wait-count $conn 3 20000")" = ok ] || fail "no acknowledgements"
acked=0
for f in 1 2; do
  hex=$(ask "get $conn $f amqp_payload"); hex=${hex##*:}
  n=$(printf '%s' "$hex" | xxd -r -p | protoc --decode_raw | grep -c '^1 {' || true)
  acked=$((acked + n))
done
applied=$(grep -E 'req fn=10 .*(create|delete)OpaqueNetwork\(' /run/kryfake/qur.log | grep -o 'uuid=' | wc -l)

for _ in $(seq 100); do [ "$(wc -l < "$work/quard.out")" -ge 4 ] && break; sleep 0.1; done
answered=$(grep -c '^op-' "$work/quard.out" || true)
[ "$answered" -eq 3 ] || fail "host daemon got $answered replies"
grep -q "orva=up" /run/kryfake/net-qsw.log || fail "health not published"

echo "orva back-end: helper ready, $applied switches applied, $acked acknowledged"
echo "orva back-end: health up on qsw0,qsw1; host-daemon requests answered through the pool: $(grep '^op-' "$work/quard.out" | awk '{printf "%s%s=%s", (NR>1?", ":""), $1, $2}')"

kill -TERM "$harness_pid"
wait "$harness_pid" || true
harness_pid=
ask quit > /dev/null || true
