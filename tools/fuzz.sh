#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 19, -fsanitize=fuzzer) in build/fuzz and runs each one for
# $1 seconds (default 30) over its seed corpus (the folder <target>_corpus next to its source),
# under AddressSanitizer and UndefinedBehaviorSanitizer. A crash fails the script and leaves the
# input in build/fuzz/run/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
jobs="${NV_FUZZ_JOBS:-$(nproc)}"

# A build directory made with another compiler (the former g++ stand-in build) is started afresh.
if [ -f build/fuzz/CMakeCache.txt ] &&
  grep -q '^CMAKE_CXX_COMPILER:' build/fuzz/CMakeCache.txt &&
  ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19$' build/fuzz/CMakeCache.txt; then
  rm -rf build/fuzz
fi
# Only the fuzz targets are built below; the test programs are configured but never compiled.
# The compiler is the one the top CMakeLists picks (clang++-19).
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNV_SANITIZE=address,undefined -DNV_BUILD_FUZZ=ON -DNV_BUILD_BENCH=OFF >/dev/null

# Fuzz programs: the executables whose names end in _fuzz.
mapfile -t targets < <(ninja -C build/fuzz -t targets all 2>/dev/null |
  sed -n 's|^[^:]*/\([A-Za-z0-9_]*_fuzz\): CXX_EXECUTABLE_LINKER.*|\1|p' | sort -u)
if ((${#targets[@]} == 0)); then
  echo "fuzz: no fuzz targets"
  exit 0
fi
cmake --build build/fuzz -j"$jobs" --target "${targets[@]}"

for t in "${targets[@]}"; do
  bin=$(ninja -C build/fuzz -t targets all 2>/dev/null |
    sed -n "s|^\([^:]*/$t\): CXX_EXECUTABLE_LINKER.*|\1|p" | head -n 1)
  run=build/fuzz/run/$t
  rm -rf "$run"
  mkdir -p "$run/corpus"
  # libFuzzer adds inputs to its first corpus folder: give it a copy, never the sources.
  seeds=$(find src -type d -name "${t}_corpus" | head -n 1)
  if [ -n "$seeds" ]; then cp "$seeds"/* "$run/corpus/" 2>/dev/null || true; fi
  echo "fuzz: $t for ${seconds}s"
  (cd "$run" && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
    "$OLDPWD/build/fuzz/$bin" -max_total_time="$seconds" -max_len=65536 corpus)
done
