#!/usr/bin/env bash
# The publish/subscribe app end to end: vantic, the master controller stand-in and the
# orv-agent stand-in, one line. Runs inside the sandbox (testbed/demo.sh);
# the program starts and stops everything itself.
# Usage: 30-pubsub.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
exec "$build/testbed/demo/pubsubDemo"
