#!/usr/bin/env bash
# The main job, inside the sandbox (scripts/demo starts it there): the
# bus-agent stand-in, two controller stand-ins and vantic, each step told.
# Usage: testbed/demo.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
echo
exec "$build/testbed/demo/vanticDemo"
