#!/usr/bin/env bash
# The offline tools on small inputs made here with protoc and gzip: flowforge
# output compiled against the stub rule engine and run, blobtext's text
# against protoc --decode, pairdump on a framed log.
# Usage: bash 70-tools.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/orv-tools-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

rules=$src/tools/proto
protoc --encode=controller.virt.executable.ExecutableMsg -I"$rules" "$rules/executable.proto" >program.bin <<'TEXT'
table { name: "colour" type: EXTENSIONAL }
table { name: "limit" type: CONSTANT }
table { name: "::net::ports" type: INTERNAL column { type: "int" } column { type: "string" } }
fact { name: "colour" argument: "1" }
fact { name: "colour" argument: "2" }
fact { name: "colour" argument: "3" }
fact { name: "limit" argument: "64" }
fact { name: "::net::ports" argument: "22" argument: "\"ssh\"" }
fact { name: "::net::ports" argument: "443" argument: "\"https\"" }
fact { name: "colour" argument: "1" }
TEXT
gzip -9nc program.bin >program.tarvo

"$build/tools/flowforge/flowforge" program.tarvo tables.inc
blocks=$(grep -c '^  {$' tables.inc)
cat >main.cc <<'CC'
#include "ruleEngineStub.h"
#include <iostream>
class Program : public Runner {
 public:
  void Build() {
#include "tables.inc"
  }
};
int main() {
  Program p;
  p.Build();
  std::cout << p.Dump();
}
CC
c++ -std=c++17 -Wall -Werror -I"$src/tools/flowforge/test" -I. main.cc -o tables
./tables >tables.txt
grep -q '^net::ports internal 2$' tables.txt

"$build/tools/blobtext/blobtext" program.tarvo program.txt
protoc --decode=controller.virt.executable.ExecutableMsg -I"$rules" "$rules/executable.proto" \
  <program.bin >reference.txt
cmp -s program.txt reference.txt
lines=$(wc -l <program.txt)

pairs=$src/tools/pairdump
record() {  # TYPE TEXT: one frame, an 8-byte big-endian length then the record
  protoc --encode="controller.monitor_proto.$1" -I"$pairs" "$pairs/proto/monitor_pairs.proto" <<<"$2" >rec.bin
  local len shift
  len=$(stat -c %s rec.bin)
  for shift in 56 48 40 32 24 16 8 0; do
    printf '%b' "\\0$(printf '%03o' $(((len >> shift) & 255)))"
  done
  cat rec.bin
}
{
  record BatchDelimiter 'timestamp: 1000 key_count: 2'
  record MonitorKey 'key: "rx" value { type: COUNTER counter { value: 7 units: "pkts" } }'
  record MonitorKey 'key: "state" value { type: STRING string { value: "up" } }'
  record BatchDelimiter 'timestamp: 61000 key_count: 2'
  record MonitorKey 'key: "rx" value { type: COUNTER counter { value: 9 units: "pkts" } }'
  record MonitorKey 'key: "latency" value { type: HIST_INT hist_int { value: 3 capacity: 8 } }'
} | gzip -nc >pairs.log.gz
"$build/tools/pairdump/src/pairdump" pairs.log.gz >pairs.txt
printed=$(wc -l <pairs.txt)

echo "offline tools: flowforge $blocks blocks (compiled), blobtext $lines lines = protoc --decode, pairdump $printed pairs"
