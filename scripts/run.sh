#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and starts Orvelle with the built-in test camera available. The program runs in
# the folder it was started from, where it keeps its settings file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ORVELLE_BUILD_TARGETS=orvelle bash "$root/scripts/build.sh"
build=${ORVELLE_BUILD_DIR:-build}
case "$build" in
/*) ;;
*) build="$root/$build" ;;
esac
export ORVELLE_TEST_CAMERA=${ORVELLE_TEST_CAMERA:-1}
exec "$build/app/orvelle" "$@"
