#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up (with the test packages), builds and runs every test. ORVELLE_CTEST_ARGS adds ctest
# options (a label filter, say).
set -euo pipefail
cd "$(dirname "$0")/.."
# The test packages too, and the tests and benchmarks built (a run.sh before may have left them
# out of this build folder); ORVELLE_CMAKE_ARGS may still leave the benchmarks out.
ORVELLE_SETUP_ARGS=--test \
ORVELLE_CMAKE_ARGS="-DORVELLE_BUILD_TESTS=ON -DORVELLE_BUILD_BENCH=ON ${ORVELLE_CMAKE_ARGS:-}" \
  bash scripts/build.sh
build=${ORVELLE_BUILD_DIR:-build}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 ${ORVELLE_CTEST_ARGS:-}
