#!/bin/bash
# Puts the second platform's tools in place inside the current mount
# namespace (the sandbox's): an overlay with a private upper layer over
# /usr, holding the helper, the resynchronisation and permission scripts,
# net-qsw and the account tools, all stand-ins from fakes/. Run as root
# inside testbed/sandbox only; everything vanishes with the namespace.
# --remove takes all of it away again (the overlay, the stand-ins' state
# and sockets, the mode of /etc/dravon) for whatever runs next in the same
# namespace; the programs using /usr/lib/dravon must have ended.
# Usage: kryFakes.sh [COMMAND ARG...]   (runs COMMAND afterwards if given)
#        kryFakes.sh --remove
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# It overlays /usr and changes /etc: only where testbed/sandbox made /etc a
# private overlay, never on the machine itself.
if ! grep -q '^orv-sandbox /etc overlay ' /proc/self/mounts; then
  echo "$0: refusing to run outside testbed/sandbox (no private mount namespace)" >&2
  exit 2
fi

if [ "${1:-}" = --remove ]; then
  top=$(awk '$1 == "kry-usr-upper" {print $2; exit}' /proc/self/mounts)
  [ -n "$top" ] || exit 0
  if grep -q '^kry-usr /usr overlay ' /proc/self/mounts; then
    # A program still ending may hold a file of the overlay: detach it then.
    umount /usr 2> /dev/null || umount -l /usr
  fi
  if [ -f "$top/dravon-mode" ]; then
    chmod "$(cat "$top/dravon-mode")" /etc/dravon
  fi
  umount "$top" 2> /dev/null || umount -l "$top"
  rmdir "$top"
  rm -rf /run/kryfake /etc/dravon/orvaQur /var/run/dravon/opaquenetwork_quard_service
  exit 0
fi

if ! grep -q ' /usr overlay ' /proc/self/mounts; then
  # The upper layer needs a file system of its own (not an overlay).
  top=$(mktemp -d /run/kry-usr.XXXXXX)
  mount -t tmpfs -o mode=0755 kry-usr-upper "$top"
  mkdir -p "$top/upper" "$top/work"
  if [ -d /etc/dravon ]; then
    stat -c %a /etc/dravon > "$top/dravon-mode"
  fi
  mount -t overlay kry-usr -o "lowerdir=/usr,upperdir=$top/upper,workdir=$top/work" /usr
fi
install -d -m 0755 /usr/lib/dravon/orva /usr/lib/dravon/auth/bin /run/kryfake
install -m 0755 "$here/fakes/orvaQur.py" /usr/lib/dravon/orva/orvaQur.py
install -m 0755 "$here/fakes/resync.py" /usr/lib/dravon/orva/resync.py
install -m 0755 "$here/fakes/setOrvUserPermission.py" /usr/lib/dravon/orva/setOrvUserPermission.py
install -m 0755 "$here/fakes/recorder" /usr/bin/net-qsw
for t in adduser deluser passwd; do
  install -m 0755 "$here/fakes/recorder" "/usr/lib/dravon/auth/bin/$t"
done
chmod 0755 /etc/dravon
if [ $# -gt 0 ]; then
  exec "$@"
fi
