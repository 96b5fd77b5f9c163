#!/usr/bin/env bash
# The real Open vSwitch database (and, on request, switch) for tests, on a
# temporary database and run directory of the caller's choosing. Run it
# inside testbed/sandbox; it never touches /etc/openvswitch or
# /var/lib/openvswitch: every Open vSwitch directory variable points at DIR.
#
#   ovs.sh start DIR [--vswitchd]
#       Creates DIR/conf.db from the shipped vswitch.ovsschema, starts
#       ovsdb-server on unix:DIR/db.sock (pid file DIR/ovsdb-server.pid, log
#       DIR/ovsdb-server.log, control DIR/ovsdb-server.ctl), writes the
#       Open_vSwitch row and the bridge "br0". With --vswitchd, also starts
#       ovs-vswitchd --disable-system (DIR/ovs-vswitchd.pid, .log, .ctl) and
#       makes br0 a netdev bridge. Prints the database's connection string.
#   ovs.sh stop DIR
#       Stops what start started, by its pid files.
#   ovs.sh add-iface DIR NAME [COLUMNS-JSON]
#       Adds Interface NAME in its own Port on br0, so that it is rooted and
#       kept; COLUMNS-JSON is an OVSDB row object of further columns, e.g.
#       '{"mac_in_use":"02:00:00:00:00:01","ifindex":5,"mtu":1500,
#         "status":["map",[["driver_name","veth"]]]}'. Read-only columns
#       (mac_in_use, ifindex, status, ...) are written too, as a switch would.
#   ovs.sh set-iface DIR NAME COLUMNS-JSON
#       Updates columns of Interface NAME.
#   ovs.sh del-iface DIR NAME
#       Removes the Port and Interface NAME.
#   ovs.sh transact DIR OPERATION-JSON...
#       Runs the operations in one transaction of database Open_vSwitch and
#       prints the reply.
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$(readlink -f "$2")
shift 2

export OVS_RUNDIR=$dir OVS_DBDIR=$dir OVS_LOGDIR=$dir OVS_SYSCONFDIR=$dir
db=unix:$dir/db.sock
schema=${OVS_SCHEMA:-/usr/share/openvswitch/vswitch.ovsschema}

transact() {
  local ops
  ops=$(IFS=,; echo "$*")
  ovsdb-client transact "$db" "[\"Open_vSwitch\",$ops]"
}

# Fails when the reply holds an error object.
transact_checked() {
  local reply
  reply=$(transact "$@")
  if grep -q '"error"' <<<"$reply"; then
    echo "ovs.sh: transaction failed: $reply" >&2
    return 1
  fi
}

# A JSON string of $1 (names here hold no control characters).
json_string() {
  local s=${1//\\/\\\\}
  printf '"%s"' "${s//\"/\\\"}"
}

# The row object $2 (or {}) with "name" $1 added.
row_with_name() {
  local cols
  cols=$(sed -e 's/^[[:space:]]*{//' -e 's/}[[:space:]]*$//' <<<"${2:-}")
  if [[ $cols =~ [^[:space:]] ]]; then
    printf '{"name":%s,%s}' "$(json_string "$1")" "$cols"
  else
    printf '{"name":%s}' "$(json_string "$1")"
  fi
}

wait_for() {
  local what=$1 i
  shift
  for i in $(seq 100); do
    if "$@" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.05
  done
  echo "ovs.sh: $what did not come up" >&2
  return 1
}

stop_pidfile() {
  local pidfile=$1 pid i
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || true
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$pidfile"
}

case $cmd in
start)
  mkdir -p "$dir"
  rm -f "$dir/conf.db"
  ovsdb-tool create "$dir/conf.db" "$schema"
  ovsdb-server "$dir/conf.db" --remote="punix:$dir/db.sock" \
    --pidfile="$dir/ovsdb-server.pid" --unixctl="$dir/ovsdb-server.ctl" \
    -vconsole:warn --log-file="$dir/ovsdb-server.log" --detach --no-chdir
  wait_for ovsdb-server ovsdb-client list-dbs "$db"
  ovs-vsctl --db="$db" --no-wait init
  ovs-vsctl --db="$db" --no-wait add-br br0
  if [ "${1:-}" = --vswitchd ]; then
    ovs-vswitchd "$db" --disable-system --pidfile="$dir/ovs-vswitchd.pid" \
      --unixctl="$dir/ovs-vswitchd.ctl" -vconsole:warn --log-file="$dir/ovs-vswitchd.log" \
      --detach --no-chdir
    ovs-vsctl --db="$db" set bridge br0 datapath_type=netdev
  fi
  echo "$db"
  ;;
stop)
  stop_pidfile "$dir/ovs-vswitchd.pid"
  stop_pidfile "$dir/ovsdb-server.pid"
  ;;
add-iface)
  [ $# -ge 1 ] || usage
  name=$(json_string "$1")
  transact_checked \
    "{\"op\":\"insert\",\"table\":\"Interface\",\"row\":$(row_with_name "$1" "${2:-}"),\"uuid-name\":\"i\"}" \
    "{\"op\":\"insert\",\"table\":\"Port\",\"row\":{\"name\":$name,\"interfaces\":[\"named-uuid\",\"i\"]},\"uuid-name\":\"p\"}" \
    "{\"op\":\"mutate\",\"table\":\"Bridge\",\"where\":[[\"name\",\"==\",\"br0\"]],\"mutations\":[[\"ports\",\"insert\",[\"set\",[[\"named-uuid\",\"p\"]]]]]}"
  ;;
set-iface)
  [ $# -ge 2 ] || usage
  transact_checked \
    "{\"op\":\"update\",\"table\":\"Interface\",\"where\":[[\"name\",\"==\",$(json_string "$1")]],\"row\":$2}"
  ;;
del-iface)
  [ $# -ge 1 ] || usage
  ovs-vsctl --db="$db" --no-wait del-port br0 "$1"
  ;;
transact)
  transact "$@"
  ;;
*)
  usage
  ;;
esac
