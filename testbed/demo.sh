#!/usr/bin/env bash
# The main job, inside the sandbox (scripts/demo starts it there): the
# bus-agent stand-in, two controller stand-ins and vantic, each step told;
# then one step per further deliverable, each a script in testbed/demo.d
# (run in name order, with the build folder as argument; each prints one
# line per step it tells).
# All steps share the sandbox, so each must leave no process and no mount
# behind: a process left is named on standard error and ended before the
# next step starts (it could register with that step's bus agent or hold
# its port), a mount left is named.
# Usage: testbed/demo.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)

# "STATE PPID" of process $1, read without starting a process.
state_of() {
  local line
  read -r line 2> /dev/null < "/proc/$1/stat" || return 1
  line=${line##*) }
  # shellcheck disable=SC2086
  set -- $line
  echo "$1 $2"
}

# The processes of the sandbox other than this shell and its ancestors.
others() {
  local keep=" 1 $BASHPID " p=$$ d pid st
  while [ "$p" -gt 1 ] && st=$(state_of "$p"); do
    keep+="$p "
    p=${st#* }
  done
  for d in /proc/[0-9]*; do
    pid=${d#/proc/}
    [[ $keep == *" $pid "* ]] && continue
    st=$(state_of "$pid") || continue
    # Zombies, and this function's own command substitutions.
    [ "${st%% *}" = Z ] || [ "${st#* }" = "$BASHPID" ] && continue
    echo "$pid"
  done
}

# After step $1: names and ends what it left running, names its mounts.
check_left() {
  local pids mounts now
  pids=$(others)
  if [ -n "$pids" ]; then
    echo "demo: $1 left processes running, ended now:" >&2
    # shellcheck disable=SC2086
    ps -o pid=,args= -p "$(tr '\n' ',' <<<"$pids" | sed 's/,$//')" >&2 || true
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
  fi
  now=$(cut -d' ' -f2 /proc/self/mounts)
  mounts=$(comm -13 <(sort -u <<<"$mounts_before") <(sort -u <<<"$now"))
  if [ -n "$mounts" ]; then
    echo "demo: $1 left mounts: $(paste -sd" " <<<"$mounts")" >&2
  fi
  mounts_before=$now
}

# Only where the sandbox is the whole PID namespace may "the others" be ended.
sandboxed=
[[ $(tr '\0' ' ' < /proc/1/cmdline) == *sandbox*--inside* ]] && sandboxed=1
mounts_before=$(cut -d' ' -f2 /proc/self/mounts)
after() {
  [ -z "$sandboxed" ] || check_left "$1"
}

# Each step is a program or a script that exits 0 when what it tells
# happened; the last line counts those that passed, or names the one that
# failed.
steps=("$build/testbed/demo/vanticDemo")
for step in "$here"/demo.d/*.sh; do
  [ -e "$step" ] && steps+=("$step")
done
passed=0
echo
for step in "${steps[@]}"; do
  rc=0
  case $step in
    *.sh) bash "$step" "$build" || rc=$? ;;
    *) "$step" || rc=$? ;;
  esac
  after "$(basename "$step")"
  if [ "$rc" -ne 0 ]; then
    echo "== demo: $passed of ${#steps[@]} steps passed; $(basename "$step") failed (status $rc) =="
    exit 1
  fi
  passed=$((passed + 1))
done
echo "== demo: $passed of ${#steps[@]} steps passed =="
