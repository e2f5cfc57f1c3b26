#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and starts Orvelle with the built-in test camera available. The program runs in
# the folder it was started from, where it keeps its settings file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Only what building and running need: no test packages, no tests or benchmarks built.
ORVELLE_BUILD_TARGETS=orvelle \
ORVELLE_CMAKE_ARGS="-DORVELLE_BUILD_TESTS=OFF -DORVELLE_BUILD_BENCH=OFF ${ORVELLE_CMAKE_ARGS:-}" \
  bash "$root/scripts/build.sh"
build=${ORVELLE_BUILD_DIR:-build}
case "$build" in
/*) ;;
*) build="$root/$build" ;;
esac
export ORVELLE_TEST_CAMERA=${ORVELLE_TEST_CAMERA:-1}
exec "$build/app/orvelle" "$@"
