#!/usr/bin/env bash
# Installs what is missing, builds the scenario's program only, and runs the program's main job:
# the end-to-end pairing scenario (a daemon-hosted responder pairs a loopback joiner in one
# process). The arguments go to the scenario program (a GoogleTest program, so --gtest_* options
# work).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QEL_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
QEL_BUILD_DIR="$build" QEL_BUILD_TARGETS=tandrove "$root/scripts/build.sh"
exec "$build/qel-daemon/tests/tandrove/tandrove" "$@"
