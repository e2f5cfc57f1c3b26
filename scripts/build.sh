#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up the packages, then configures and builds Orvelle.
# ORVELLE_SETUP_ARGS is handed to setup.sh (--test for the test packages too);
# ORVELLE_BUILD_DIR picks the build folder (default: build); ORVELLE_CMAKE_ARGS adds CMake options;
# ORVELLE_BUILD_TARGETS limits the build to the named targets.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck disable=SC2086
bash scripts/setup.sh ${ORVELLE_SETUP_ARGS:-}
build=${ORVELLE_BUILD_DIR:-build}
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja ${ORVELLE_CMAKE_ARGS:-} >/dev/null
targets=()
for t in ${ORVELLE_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
