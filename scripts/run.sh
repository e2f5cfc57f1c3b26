#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and starts Orvelle with the built-in test camera available.
set -euo pipefail
cd "$(dirname "$0")/.."
ORVELLE_BUILD_TARGETS=orvelle bash scripts/build.sh
build=${ORVELLE_BUILD_DIR:-build}
export ORVELLE_TEST_CAMERA=${ORVELLE_TEST_CAMERA:-1}
exec "$build/app/orvelle" "$@"
