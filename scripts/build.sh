#!/usr/bin/env bash
# Configures and builds the project into build/ (or $QEL_BUILD_DIR). The arguments go to the
# configure step. QEL_BUILD_TARGETS, when set, names the only targets to build (space-separated);
# otherwise everything is built. CMAKE_BUILD_PARALLEL_LEVEL, when set, decides the number of
# parallel jobs; otherwise one per processor.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QEL_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
options=()
if [ -z "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
  options+=(--parallel "$(nproc)")
fi
for target in ${QEL_BUILD_TARGETS:-}; do
  options+=(--target "$target")
done
cmake --build "$build" "${options[@]}"
