#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program's main job: the end-to-end
# pairing scenario (a daemon-hosted responder pairs a loopback joiner in one process).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QEL_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
QEL_BUILD_DIR="$build" "$root/scripts/build.sh"
scenario="$build/qel-daemon/tests/tandrove/tandrove"
if [ ! -x "$scenario" ]; then
  echo "built; the end-to-end scenario (tandrove) is not part of this build yet"
  exit 0
fi
exec "$scenario" "$@"
