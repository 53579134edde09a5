#!/usr/bin/env bash
# The one test command: installs the Debian packages, configures, builds and
# runs every test. On a fresh Debian machine: bash scripts/test.sh
#
# Settings (environment):
#   TOLVAN_BUILD_DIR    build folder (default: build)
#   TOLVAN_BUILD_TYPE   CMake build type (default: Release)
#   TOLVAN_CMAKE_ARGS   more arguments for the CMake configure step
#   TOLVAN_CTEST_ARGS   more arguments for ctest, e.g. "-L unit" or "-R Scripted"
#   TOLVAN_SKIP_DEPS=1  do not run scripts/install-deps.sh
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${TOLVAN_BUILD_DIR:-$ROOT/build}
BUILD_TYPE=${TOLVAN_BUILD_TYPE:-Release}
JOBS=$(nproc)

if [ "${TOLVAN_SKIP_DEPS:-0}" != 1 ]; then
  bash "$ROOT/scripts/install-deps.sh"
fi

# shellcheck disable=SC2086 # the argument strings are meant to be split
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" ${TOLVAN_CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j"$JOBS"
# shellcheck disable=SC2086
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$JOBS" --no-tests=error ${TOLVAN_CTEST_ARGS:-}
