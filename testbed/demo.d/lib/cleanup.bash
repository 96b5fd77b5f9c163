# Sourced by the demo steps. All steps share one sandbox, so a step takes
# away what it started before it returns: a program still ending when the
# next step starts may register with that step's bus agent or hold its
# port; a network device or namespace left changes what later steps see.

# alive PID: true while PID runs (a zombie does not count).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# stop_processes PID...: SIGTERM, up to 5 s to end, then SIGKILL; reaps
# those that are children of this shell. Empty arguments are skipped.
stop_processes() {
  local pids=() p left
  for p in "$@"; do
    if [ -n "$p" ]; then pids+=("$p"); fi
  done
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
  done
  for _ in $(seq 50); do
    left=
    for p in "${pids[@]}"; do
      if alive "$p"; then left=1; fi
    done
    [ -n "$left" ] || break
    sleep 0.1
  done
  for p in "${pids[@]}"; do
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}

# The network devices of this namespace, one name a line.
links() {
  ip -o link show | awk -F': ' '{sub(/@.*/, "", $2); print $2}'
}

# drop_links_since LIST: deletes the devices not in LIST (an earlier
# "links"), such as the ones a userspace switch made for its bridges.
drop_links_since() {
  local l
  for l in $(comm -13 <(sort <<<"$1") <(links | sort)); do
    ip link del "$l" 2>/dev/null || true
  done
}

# netns_dir_mounted: true while "ip netns" keeps /run/netns mounted.
netns_dir_mounted() {
  grep -q '^[^ ]* /run/netns ' /proc/self/mounts
}

# release_netns_dir WAS: unmounts /run/netns when it was not mounted before
# (WAS empty) and no namespace is left in it.
release_netns_dir() {
  if [ -z "$1" ] && netns_dir_mounted && [ -z "$(ip netns list)" ]; then
    umount /run/netns 2>/dev/null || true
  fi
}
