#!/usr/bin/env bash
# orv-da on a test-driver host with two domains, one vNIC each, against the
# bus-agent stand-in acting as a prompt management plane: one complete
# inventory, then one change per edit of the host (a domain shut off, a
# domain removed). Runs inside the sandbox, as root.
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/orvda-demo.XXXXXX)
chmod 755 "$work"
# shellcheck source=testbed/demo.d/lib/cleanup.bash
. "$src/testbed/demo.d/lib/cleanup.bash"
agent_pid=
# What this step adds to the host's files, taken away again at the end:
# later steps share the sandbox.
made=()
for d in /opt/dravon/orv-cli /etc/dravon/orv-da; do
  [ -e "$d" ] || made+=("$d")
done
added=()   # account files given an orv-da line here
cleanup() {
  stop_processes "$agent_pid" "${ZUB_PID:-}"
  rm -rf "$work" "${made[@]}"
  for f in "${added[@]}"; do
    sed -i '/^orv-da:x:4242:/d' "$f"
  done
}
trap cleanup EXIT

fail() { echo "orv-da: demo failed: $*" >&2; exit 1; }

host_xml() {  # $1: "running" or "off" for vm2, or "gone"
  {
    echo "<node>"
    for d in 1 2; do
      [ "$d" = 2 ] && [ "$1" = gone ] && continue
      echo "<domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>"
      echo "<name>vm$d</name><uuid>0a1b2c3d-0000-4000-8000-00000000000$d</uuid><memory>8192</memory>"
      echo "<os><type>hvm</type></os><devices><interface type='bridge'><mac address='52:54:00:aa:bb:0$d'/>"
      echo "<source bridge='br-int'/><virtualport type='openvswitch'><parameters"
      echo " interfaceid='9e8d7c6b-5a49-4837-a625-14031200000$d'/></virtualport>"
      echo "<address type='pci' domain='0x0000' bus='0x00' slot='0x03' function='0x0'/></interface></devices>"
      [ "$d" = 2 ] && [ "$1" = off ] && echo "<test:runstate>5</test:runstate>"
      echo "</domain>"
    done
    echo "</node>"
  } > "$work/host.xml.new"
  chmod 644 "$work/host.xml.new"
  mv "$work/host.xml.new" "$work/host.xml"
}

# The host: this machine as it is, its own python (Python 3 on Debian 12,
# where the distribution command fails and /etc/os-release answers),
# registered and with the service user.
mkdir -p /opt/dravon/orv-cli/bin/scripts /etc/dravon/orv-da
printf '#!/bin/sh\necho 4F7A2C1E-9B3D-4E68-A5C0-7D21E9B60F38\n' > /opt/dravon/orv-cli/bin/scripts/get_zub_node_uuid
chmod 755 /opt/dravon/orv-cli/bin/scripts/get_zub_node_uuid
for entry in 'passwd:orv-da:x:4242:4242::/nonexistent:/usr/sbin/nologin' 'group:orv-da:x:4242:'; do
  f=/etc/${entry%%:*}
  grep -q '^orv-da:' "$f" && continue
  echo "${entry#*:}" >> "$f"
  added+=("$f")
done
host_xml running
printf '[CommunicationHandler]\nackTimeout=600\n[DataCollector]\nupdateCheckFrequency=1\nlibvirtUri=test://%s\n' \
  "$work/host.xml" > /etc/dravon/orv-da/daConfig.ini

coproc ZUB { "$build/testbed/zubAgent/zubAgent"; }
zub() {
  echo "$1" >&"${ZUB[1]}"
  local reply
  read -r reply <&"${ZUB[0]}"
  case "$reply" in ok*) echo "${reply#ok}" | sed 's/^ //';; *) fail "stand-in: $1: $reply";; esac
}
read -r _ <&"${ZUB[0]}"  # "listening PORT"
frame() {  # payload bytes in base64
  echo "{\"msg_type\": {\"\$numberLong\": \"3\"}, \"amqp_headers\": {\"__TypeId__\": \"com.dravon.orv.ida.IdaMessage\"},\
 \"amqp_payload\": {\"\$binary\": {\"base64\": \"$1\", \"subType\": \"00\"}}}"
}
zub "auto-reply 08021800 $(frame CAIYAQ==)" > /dev/null   # SYNC_INIT_REQ -> SYNC_INIT
zub "auto-reply 0800 $(frame CAIYAg==)" > /dev/null       # MT_INIT -> ACK
zub "auto-reply 0801 $(frame CAIYAg==)" > /dev/null       # MT_UPDATES -> ACK

"$build/clients/orv-da/src/orv-da" > "$work/agent.out" 2>&1 &
agent_pid=$!
zub "wait-reg 1 15000" > /dev/null
c=$(zub "conn INVENTORY_DISCOVERY_APPLICATION")

decode() {  # frame index -> text form of the IdaMessage sent
  local hex
  hex=$(zub "get $c $1 amqp_payload")
  # The stand-in is spoken to only by this shell, never from a pipeline.
  echo "${hex#binary 00:}" | xxd -r -p |
    protoc --decode=com.dravon.orv.ida.IdaMessage -I "$src/clients/orv-da/src/proto" \
      "$src/clients/orv-da/src/proto/inventory_discovery_message.proto"
}

zub "wait-count $c 3 20000" > /dev/null
init=$(decode 2)
grep -q "message_type: MT_INIT" <<<"$init" || fail "no MT_INIT"
hosts=$(grep -c "object_type: HOST" <<<"$init" || true)
vms=$(grep -c "object_type: VM" <<<"$init" || true)
vnics=$(grep -c "object_type: VNI" <<<"$init" || true)

host_xml off
zub "wait-count $c 4 20000" > /dev/null
off=$(decode 3)
grep -q "value: \"VM_STOPPED\"" <<<"$off" || fail "no shut-off update"
host_xml gone
zub "wait-count $c 5 20000" > /dev/null
gone=$(decode 4)
grep -q "change_type: CT_DELETE" <<<"$gone" || fail "no delete update"

kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=
[ "$status" = 0 ] || fail "orv-da ended with status $status"
[ "$hosts" = 1 ] || fail "MT_INIT has $hosts hosts"
# The version the host reported is the os-release file's.
version=$(. /etc/os-release && echo "$VERSION_ID")
grep -q "value: \"$version\"" <<<"$init" || fail "the host's version $version is not in MT_INIT"
echo "orv-da: reported host (version $version from /etc/os-release) + $vms VMs + $vnics vNICs to the bus agent, then 2 changes (acknowledged)"
