#!/usr/bin/env bash
# Builds and runs one module's tests: `bash tools/module_test.sh nv_channel [GTEST_FILTER]`.
# NAME is a ctest entry (`ctest --test-dir build/dev -N` lists them: nv_runtime, nv_channel,
# nv_python, nv_e2e, ...). The build is build/dev (Debug, line tables only, the emulator's test CA
# compiled in), configured on first use; a module's entry builds only its test program, the
# Python, Java and end-to-end entries build what they load. A filter is passed to the test
# program as --gtest_filter (a module entry only). NV_BUILD_DIR names another configured build
# (CI runs the script on its AddressSanitizer build).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  echo "usage: bash tools/module_test.sh NAME [GTEST_FILTER]   (NAME: a ctest entry, e.g. nv_channel)"
  exit 2
fi
name=$1
filter=${2:-}
dir=${NV_BUILD_DIR:-build/dev}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  command -v clang++-19 >/dev/null || bash tools/setup.sh
  ca=$(/usr/bin/python3 tools/emulator/emulator.py pki)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" \
    -DNV_BUILD_TESTS=ON -DNV_BUILD_BENCH=OFF -DNV_EXTRA_TRUST_ANCHORS="$ca" >/dev/null
fi
listed=$(ctest --test-dir "$dir" -N -R "^${name}\$")
if ! grep -q "Total Tests: 1" <<<"$listed"; then
  echo "module_test: no test named $name; these are:" >&2
  ctest --test-dir "$dir" -N | sed -n 's/^ *Test *#[0-9]*: /  /p' >&2
  exit 2
fi
# A module's test program is its own target; the host and end-to-end suites need the whole build.
targets=$(cmake --build "$dir" --target help)
if grep -q "^${name}_tests:" <<<"$targets"; then
  cmake --build "$dir" -j"$(nproc)" --target "${name}_tests"
  if [ -n "$filter" ]; then
    program=$(find "$dir/src" -name "${name}_tests" -type f -perm -u+x -print -quit)
    exec "$program" --gtest_filter="$filter"
  fi
else
  cmake --build "$dir" -j"$(nproc)"
fi
exec ctest --test-dir "$dir" -R "^${name}\$" --output-on-failure
