#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking the library needs.
# Idempotent: apt-get update runs only when a package is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libasio-dev
  libcurl4-openssl-dev curl libssl-dev openssl ca-certificates
  libzstd-dev zstd
  nlohmann-json3-dev
  libspdlog-dev libfmt-dev
  libpcre2-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  libcpp-httplib-dev
  python3-dev python3-pytest python3-tqdm python3-zstandard python3-cryptography
  python3-botocore python3-prometheus-client
  openjdk-17-jdk-headless junit4 junit5
  prometheus
  clang-19 libclang-rt-19-dev lld-19 libfuzzer-19-dev clang-format
  ccache gdb
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The service emulator's blob stage (azurite), from the npm registry into tools/emulator/node_modules,
# pinned by tools/emulator/package-lock.json. npm comes with nodejs, or with Debian's npm package.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
emulator_dir="$(dirname "$0")/emulator"
if [ ! -x "$emulator_dir/node_modules/.bin/azurite-blob" ]; then
  echo "setup: installing azurite into $emulator_dir/node_modules"
  (cd "$emulator_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
