#!/usr/bin/env bash
# Runs every test of the library on a fresh machine: installs the packages, configures,
# builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs ctest, then runs the
# concurrency tests again under ThreadSanitizer, the request engine's tests in an optimised
# AddressSanitizer build, and the fuzz targets for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
# The builds below take about 15 GB together: say up front when the disk cannot hold them.
df -h . | awk 'NR == 2 { print "disk: " $4 " free for the builds" }'

# Dependencies go one way (src/util includes only the error type from src/prod; no module
# includes another's detail/ headers): checked before anything is built.
bash tools/check_includes.sh

jobs=$(nproc)
# The service emulator's test CA (made once, kept in build/emulator-pki) is compiled into the test
# builds as an extra trust anchor, so that the library reaches the emulator and its stage over TLS.
ca=$(/usr/bin/python3 tools/emulator/emulator.py pki)
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNV_SANITIZE=address,undefined \
  -DNV_BUILD_TESTS=ON -DNV_BUILD_BENCH=ON -DNV_EXTRA_TRUST_ANCHORS="$ca" >/dev/null
cmake --build build/asan -j"$jobs"

# Concurrency tests under ThreadSanitizer: the modules whose tests exercise several threads.
tsan_tests=(nv_runtime nv_log nv_stream nv_process_info nv_client_utils nv_security nv_client nv_metrics
            nv_telemetry_service nv_channel nv_channel_status_cache
            nv_ingest_client nv_bindings_common)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNV_SANITIZE=thread \
  -DNV_BUILD_TESTS=ON -DNV_BUILD_BENCH=OFF -DNV_EXTRA_TRUST_ANCHORS="$ca" >/dev/null
cmake --build build/tsan -j"$jobs" --target "${tsan_tests[@]/%/_tests}"
regex="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan -R "$regex" --output-on-failure -j"$jobs"

# The request engine's tests once more in an optimised AddressSanitizer build: inlining across
# files brings out mismatched allocation and release (two definitions of one inline function)
# that the debug build hides. Only this test program is built (-g for readable reports).
cmake -S . -B build/asan-opt -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DNV_SANITIZE=address,undefined \
  -DNV_BUILD_TESTS=ON -DNV_BUILD_BENCH=OFF -DNV_EXTRA_TRUST_ANCHORS="$ca" >/dev/null
cmake --build build/asan-opt -j"$jobs" --target nv_client_utils_tests
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --test-dir build/asan-opt -R '^nv_client_utils$' --output-on-failure

# Fuzz targets, a short bounded run each (clang's libFuzzer).
if [ -f tools/fuzz.sh ]; then bash tools/fuzz.sh 30; fi

# The service emulator's own tests (plain Debian Python; the azurite stage must be there).
NV_EMULATOR_REQUIRE_STAGE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider tools/emulator/tests

# The full suite last, so that its summary is the closing line.
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"
