#!/usr/bin/env bash
# Seeds the session target with every scripted-server scenario of the tests:
# runs the integration tests with TOLVAN_RECORD_SEEDS set, so that each
# scripted server writes the bytes it sent to a file of its own, then merges
# the recordings that add coverage into fuzz/corpus/session_fuzz.
# Usage: fuzz/record-scripted.sh TEST_BUILD_DIR FUZZ_BUILD_DIR
#   TEST_BUILD_DIR: a tree with the tests built (build/, say)
#   FUZZ_BUILD_DIR: a tree configured with -DTOLVAN_FUZZ=ON, session_fuzz built
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$1 fuzzbuild=$2
rec=$(mktemp -d)
trap 'rm -rf "$rec" "$rec.log"' EXIT
# A failing test still leaves the scenario it played; record on.
TOLVAN_RECORD_SEEDS=$rec ctest --test-dir "$build" -L integration -j"${JOBS:-4}" > "$rec.log" 2>&1 ||
  { echo "some integration tests failed (see below); their recordings are used anyway"; tail -20 "$rec.log"; }
echo "$(find "$rec" -name 'scripted-*.bin' | wc -l) recordings"
"$fuzzbuild/fuzz/session_fuzz" -merge=1 "$root/fuzz/corpus/session_fuzz" "$rec"
