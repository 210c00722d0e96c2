#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QEL_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
QEL_BUILD_DIR="$build" "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure --parallel "$(nproc)"
