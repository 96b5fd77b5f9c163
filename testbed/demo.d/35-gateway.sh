#!/usr/bin/env bash
# vantic as public cloud gateway: remote-agent stand-ins on port 5555 and the
# orv-agent stand-in on the host-agent link; gatewayDemo starts and stops
# everything and prints its line. Runs inside the sandbox.
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
"$build/testbed/demo/gatewayDemo"
