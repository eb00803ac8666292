#!/usr/bin/env bash
# The main job: installs the packages and builds the library (build/release/src/libnv_ingest.so).
# The channel pipeline does not exist yet, so there is nothing to ingest with: this builds the
# shared object and says where it is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNV_BUILD_TESTS=OFF \
  -DNV_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
echo "Built $(pwd)/build/release/src/libnv_ingest.so"
echo "The library builds; ingestion (client, channels, appends) is not implemented yet."
