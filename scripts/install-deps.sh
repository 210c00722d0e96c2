#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs. Idempotent: when every package is
# already present it does nothing, and it runs `apt-get update` only when one is missing.
#
#   scripts/install-deps.sh          what the build and the tests need
#   scripts/install-deps.sh --fuzz   also clang 19 with its libFuzzer and sanitizer runtimes
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libsodium-dev libasio-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libavahi-core-dev
  iproute2 util-linux
)
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
