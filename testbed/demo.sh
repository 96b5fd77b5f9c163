#!/usr/bin/env bash
# The main job, inside the sandbox (scripts/demo starts it there): the
# bus-agent stand-in, two controller stand-ins and vantic, each step told;
# then one step per further deliverable, each a script in testbed/demo.d
# (run in name order, with the build folder as argument; each prints one
# line per step it tells).
# Usage: testbed/demo.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
echo
"$build/testbed/demo/vanticDemo"
for step in "$here"/demo.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step" "$build"
done
