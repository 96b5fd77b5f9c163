#!/usr/bin/env bash
# vantic's command line end to end: vantic, the master controller and
# orv-agent stand-ins, and the real ovs-appctl on its socket; one line. Runs
# inside the sandbox (testbed/demo.sh); the program starts and stops
# everything itself.
# Usage: 37-cli.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
exec "$build/testbed/demo/cliDemo"
