#!/usr/bin/env bash
# Network encryption: one published item for module 2 reaches the orv-agent
# stand-in rewritten for this host, in one encryption frame; its policy and
# four tokens make one key request at the key-manager stand-in over TLS, and
# the answer's four keys go to the IPsec agent. It waits for the remote VTEP
# (10.0.0.2) of the master's L2 update beside orv-agent's local one
# (10.0.0.1), then creates the two IPsec policies in the sandbox's network
# namespace; a kernel without ESP refuses the SA and they are rolled back.
# qenDemo starts and stops its stand-ins and vantic. Runs inside the
# sandbox (testbed/demo.sh).
# Usage: 36-encryption.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
"$build/testbed/demo/qenDemo"
