#!/usr/bin/env bash
# orv-lldpd: two daemons, each in its own network and mount namespace with
# its own ovsdb-server, joined by a veth pair; each must learn the other.
# Usage: bash 50-lldpd.sh BUILD_DIR   (inside testbed/sandbox)
set -euo pipefail
build=$(readlink -f "${1:?usage: $0 BUILD_DIR}")
here=$(cd "$(dirname "$0")/.." && pwd)
lldpd=$build/clients/lldp/kvm/src/c/orv-lldpd/orv-lldpd
ovs=$here/ovs/ovs.sh
ctl=/var/run/dravon/orv-lldp/orv-lldpd.ctl
tmp=$(mktemp -d /tmp/lldpd-demo.XXXXXX)
pids=()
# shellcheck source=testbed/demo.d/lib/cleanup.bash
. "$here/demo.d/lib/cleanup.bash"
netns_before=$(netns_dir_mounted && echo 1 || true)

cleanup() {
  stop_processes "${pids[@]}"
  for n in 0 1; do
    "$ovs" stop "$tmp/db$n" >/dev/null 2>&1 || true
    ip netns del "lldp$n" 2>/dev/null || true
  done
  release_netns_dir "$netns_before"
  rm -rf "$tmp"
}
trap cleanup EXIT

declare -A mac=([0]=02:00:00:00:00:a1 [1]=02:00:00:00:00:b1)
ip netns add lldp0
ip netns add lldp1
ip link add lv0 type veth peer name lv1
for n in 0 1; do
  ip link set "lv$n" netns "lldp$n"
  ip -n "lldp$n" link set "lv$n" address "${mac[$n]}"
  ip -n "lldp$n" link set "lv$n" up
done

# Each daemon gets its own database and its own /var/run/dravon and
# /opt/dravon, since both use the same fixed paths. Daemon 0 is given its
# database; daemon 1 is started as an operator starts it, with none, and
# finds its database where the host's ovsdb-server puts it.
for n in 0 1; do
  db=$("$ovs" start "$tmp/db$n")
  ifindex=$(ip -n "lldp$n" -o link show "lv$n" | cut -d: -f1)
  "$ovs" add-iface "$tmp/db$n" "lv$n" \
    "{\"mac_in_use\":\"${mac[$n]}\",\"ifindex\":$ifindex,\"mtu\":1500}"
  [ "$n" = 1 ] && db=
  ip netns exec "lldp$n" unshare --mount --propagation private bash -c '
    mount -t tmpfs -o mode=0755 lldpd /run/dravon
    mount -t tmpfs -o mode=0755 lldpd /opt/dravon
    mkdir -m 0700 -p /var/run/dravon/orv-lldp
    mkdir -p /opt/dravon/orv-lldp
    printf true > /opt/dravon/orv-lldp/orv-lldp-conf
    if [ -z "$1" ]; then
      mkdir -p /var/run/openvswitch
      mount --bind "$3" /var/run/openvswitch
      unset OVS_RUNDIR
      exec "$0" --test -i 1 -vconsole:off --log-file="$2"
    fi
    exec "$0" --test -i 1 -vconsole:off --log-file="$2" "$1"' \
    "$lldpd" "$db" "$tmp/lldpd$n.log" "$tmp/db$n" &
  pids[$n]=$!
done

appctl() {
  nsenter --target "${pids[$1]}" --mount --net ovs-appctl -t "$ctl" "${@:2}"
}

# The MAC that daemon $1 learnt from interface lv$2, once it has.
learnt() {
  { appctl "$1" lldpd/show 2>/dev/null || true; } | awk -v name="lv$2" '
    $1 == "Name:" && $2 == name { found = 1; next }
    found && $1 == "Mac:" { print $2; exit }'
}

for _ in $(seq 100); do
  seen0=$(learnt 0 1)
  seen1=$(learnt 1 0)
  if [ -n "$seen0" ] && [ -n "$seen1" ]; then
    break
  fi
  sleep 0.1
done
if [ "$seen0" != "${mac[1]}" ] || [ "$seen1" != "${mac[0]}" ]; then
  echo "orv-lldpd: the two daemons did not learn each other (lv0 saw '$seen0', lv1 saw '$seen1')" >&2
  exit 1
fi
echo "orv-lldpd: lv0 sees neighbour lv1 ($seen0) across a veth pair, and lv1 sees lv0 ($seen1);" \
  "the second daemon found its database at the default unix:/var/run/openvswitch/db.sock"
for n in 0 1; do
  appctl "$n" exit
done
for n in 0 1; do
  wait "${pids[$n]}"
done
pids=()
