#!/usr/bin/env bash
# Two sandboxes bind 127.0.0.1:9002 at the same time and each writes a file
# under /etc/dravon; afterwards no such file exists on the machine.
set -euo pipefail
sandbox=$1
probe=$2
barrier=$(mktemp -d)
trap 'rm -rf "$barrier"' EXIT
name_a="sandbox-probe-a-$$"
name_b="sandbox-probe-b-$$"

"$sandbox" "$probe" "$barrier" "$name_a" 2 & pid_a=$!
"$sandbox" "$probe" "$barrier" "$name_b" 2 & pid_b=$!
rc=0
wait "$pid_a" || rc=1
wait "$pid_b" || rc=1
[ "$rc" -eq 0 ] || { echo "FAIL: a probe failed"; exit 1; }
[ -e "$barrier/$name_a" ] && [ -e "$barrier/$name_b" ] || { echo "FAIL: barrier incomplete"; exit 1; }
for n in "$name_a" "$name_b"; do
  if [ -e "/etc/dravon/$n" ]; then
    echo "FAIL: /etc/dravon/$n leaked onto the machine"
    exit 1
  fi
done
# An exit status from inside must come back out unchanged.
set +e
"$sandbox" sh -c 'exit 7'
inner=$?
set -e
[ "$inner" -eq 7 ] || { echo "FAIL: sandbox returned $inner for exit 7"; exit 1; }
# /var/tmp inside is private and starts empty.
probe_tmp="orv-sandbox-vartmp-$$"
"$sandbox" sh -c "[ -z \"\$(ls -A /var/tmp)\" ] && touch /var/tmp/$probe_tmp" \
  || { echo "FAIL: /var/tmp inside the sandbox not empty or not writable"; exit 1; }
[ ! -e "/var/tmp/$probe_tmp" ] || { rm -f "/var/tmp/$probe_tmp"; echo "FAIL: /var/tmp leaked onto the machine"; exit 1; }
echo "1 passed, 0 failed"
