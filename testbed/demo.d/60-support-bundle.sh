#!/usr/bin/env bash
# The support bundle client serves one bundle request against the bus-agent
# stand-in and the recording scripts.
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
here=$(cd "$(dirname "$0")/.." && pwd)
exec python3 "$here/supportBundle/demo.py" "$build"
