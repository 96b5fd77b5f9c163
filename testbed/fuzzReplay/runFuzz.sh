#!/usr/bin/env bash
# Runs one libFuzzer program for a bounded time over a scratch copy of its
# seed corpus (the tree's seeds stay as they are); a crash fails the test and
# libFuzzer prints the reproducer it wrote beside the test's build folder.
# Usage: runFuzz.sh PROGRAM SEED_DIR SECONDS
set -euo pipefail
prog=$1 seeds=$2 secs=$3
out=$PWD/$(basename "$prog")-
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cp -r "$seeds"/. "$work/corpus/" 2>/dev/null || true
cd "$work"
# Its time is fixed whatever share of a core it gets: tests that run beside
# it, some of them timing their peers, come first.
nice -n 10 "$prog" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$out" corpus
