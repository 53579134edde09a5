#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the library code, from the
# compile database of a configured and built tree (the generated protobuf
# headers must exist). Any finding fails. Usage: bash scripts/tidy.sh [BUILD_DIR]
# Tests, benchmarks, tools and the test harness are left out: they are not
# what the program links, and leaving them out keeps this step short.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${1:-$ROOT/build}
TIDY=run-clang-tidy-19

# run-clang-tidy takes Python regular expressions for the files to check.
# A folder of tests, harnesses or benches is left out with everything below it
# (the program's test helpers sit in app/tests/support/).
not_library='(?:(?:/tests/|/testing/|/bench/).*|(?:_test|_bench|_main|/voice_peer|/tmux_demo)[^/]*)$'
libraries="^$ROOT/(?!.*${not_library})(base|quorle|uiterm|config|app)/"
"$TIDY" -p "$BUILD_DIR" -quiet -j"$(nproc)" -clang-tidy-binary clang-tidy-19 \
  "$libraries"
