#!/usr/bin/env bash
# Network encryption: two published items for module 2 reach the orv-agent
# stand-in rewritten for this host, in one encryption frame; the policy of
# each (SHA-1 integrity only, and AES-GCM) and its four tokens make one key
# request at the key-manager stand-in over TLS, and the answer's keys go to
# the IPsec agent, which takes 20 bytes of each 32-byte key for HMAC-SHA-1
# and the 16 bytes of each GCM key followed by the salt vantic.xml sets. It
# waits for the remote VTEP (10.0.0.2) of the master's L2 update beside
# orv-agent's local one (10.0.0.1), then creates the IPsec policies in the
# sandbox's network namespace; a kernel without ESP refuses the SAs and
# they are rolled back.
# qenDemo starts and stops its stand-ins and vantic. Runs inside the
# sandbox (testbed/demo.sh).
# Usage: 36-encryption.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
"$build/testbed/demo/qenDemo"
