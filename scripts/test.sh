#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. The tests run as many at a time as
# CTEST_PARALLEL_LEVEL, else CMAKE_BUILD_PARALLEL_LEVEL, else the number of processors says.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QEL_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
QEL_BUILD_DIR="$build" "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure --parallel "${CTEST_PARALLEL_LEVEL:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}"
