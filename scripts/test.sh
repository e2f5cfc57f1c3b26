#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and runs every test. ORVELLE_CTEST_ARGS adds ctest options (a label filter, say).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${ORVELLE_BUILD_DIR:-build}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 ${ORVELLE_CTEST_ARGS:-}
