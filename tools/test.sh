#!/usr/bin/env bash
# Runs every test of the library on a fresh machine: installs the packages, configures,
# builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs ctest, then runs the
# concurrency tests again under ThreadSanitizer, the request engine's tests in an optimised
# AddressSanitizer build, and the fuzz targets for a short while.
# Prints how long each phase took, and all of them together, as it goes and again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

# Phase timing: `phase NAME` closes the phase before it and opens NAME; the summary at exit
# lists every phase that ran (a failed run lists the one it failed in, too).
final_log=""
phase_names=()
phase_secs=()
phase_now=""
phase_began=$SECONDS
run_began=$SECONDS
phase() {
  if [ -n "$phase_now" ]; then
    phase_names+=("$phase_now")
    phase_secs+=($((SECONDS - phase_began)))
    echo "phase: $phase_now took $((SECONDS - phase_began)) s"
  fi
  phase_now="${1:-}"
  phase_began=$SECONDS
  [ -n "$phase_now" ] && echo "phase: $phase_now (started at $((SECONDS - run_began)) s)"
  return 0
}
phase_summary() {
  local status=$?
  phase ""
  echo "phase times on $(nproc) cores:"
  for i in "${!phase_names[@]}"; do
    printf '  %-24s %5d s\n' "${phase_names[$i]}" "${phase_secs[$i]}"
  done
  printf '  %-24s %5d s\n' "total" $((SECONDS - run_began))
  # ctest's own summary stays the closing lines of the run.
  if [ -s "${final_log:-}" ]; then sed -n '/tests passed, /,$p' "$final_log"; fi
  return $status
}
trap phase_summary EXIT

phase setup
bash tools/setup.sh
# The builds below take about 15 GB together: say up front when the disk cannot hold them.
df -h . | awk 'NR == 2 { print "disk: " $4 " free for the builds" }'

# Dependencies go one way (src/util includes only the error type from src/prod; no module
# includes another's detail/ headers; every included module is in DEPS, modules in dependency
# order): checked before anything is built, after the check has shown it catches planted faults.
phase "include check"
bash tools/check_includes.sh --self-test
bash tools/check_includes.sh
# The map for maintainers: every decision record indexed, every module folder named (after the
# check has shown it catches planted faults).
bash tools/check_docs.sh --self-test
bash tools/check_docs.sh

jobs=$(nproc)
# The service emulator's test CA (made once, kept in build/emulator-pki) is compiled into the test
# builds as an extra trust anchor, so that the library reaches the emulator and its stage over TLS.
ca=$(/usr/bin/python3 tools/emulator/emulator.py pki)
# The two sanitizer builds are most of CI's time on a small machine. They parse the common
# third-party headers once (precompiled headers) and carry line tables only, which is what the
# sanitizers' reports need; unoptimised, so that every check keeps its meaning (ADR 0099).
sanitizer_build=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only"
                 -DNV_PRECOMPILE_HEADERS=ON)
# A compiler cache, where there is one, may serve files built with a precompiled header.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
phase "asan build"
cmake -S . -B build/asan -G Ninja "${sanitizer_build[@]}" -DNV_SANITIZE=address,undefined \
  -DNV_BUILD_TESTS=ON -DNV_BUILD_BENCH=ON -DNV_EXTRA_TRUST_ANCHORS="$ca" >/dev/null
cmake --build build/asan -j"$jobs"

# Concurrency tests under ThreadSanitizer: the modules whose tests exercise several threads.
tsan_tests=(nv_runtime nv_log nv_stream nv_process_info nv_client_utils nv_security nv_client nv_metrics
            nv_telemetry nv_channel nv_channel_status_cache
            nv_ingest_client nv_bindings_common)
phase "tsan build"
cmake -S . -B build/tsan -G Ninja "${sanitizer_build[@]}" -DNV_SANITIZE=thread \
  -DNV_BUILD_TESTS=ON -DNV_BUILD_BENCH=OFF -DNV_EXTRA_TRUST_ANCHORS="$ca" >/dev/null
cmake --build build/tsan -j"$jobs" --target "${tsan_tests[@]/%/_tests}"
phase "tsan tests"
regex="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan -R "$regex" --output-on-failure -j"$jobs"

# The request engine's tests once more in an optimised AddressSanitizer build: inlining across
# files brings out mismatched allocation and release (two definitions of one inline function)
# that the debug build hides. Only this test program is built (line tables for readable reports,
# at a fraction of full debug information's compile time). Its build costs about nine minutes on
# two cores, more than the run's time budget leaves there: it runs on four cores or more, or
# where NV_ASAN_OPT=1 asks for it.
if [ "${NV_ASAN_OPT:-}" = 1 ] || { [ "${NV_ASAN_OPT:-}" != 0 ] && [ "$jobs" -ge 4 ]; }; then
  phase "asan-opt build and tests"
  cmake -S . -B build/asan-opt -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only" -DNV_SANITIZE=address,undefined \
    -DNV_BUILD_TESTS=ON -DNV_BUILD_BENCH=OFF -DNV_EXTRA_TRUST_ANCHORS="$ca" >/dev/null
  cmake --build build/asan-opt -j"$jobs" --target nv_client_utils_tests
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
    ctest --test-dir build/asan-opt -R '^nv_client_utils$' --output-on-failure
else
  echo "asan-opt: skipped on $jobs cores (NV_ASAN_OPT=1 runs it)"
fi

# Fuzz targets, a short bounded run each (clang's libFuzzer).
phase "fuzz build and run"
if [ -f tools/fuzz.sh ]; then bash tools/fuzz.sh 30; fi

# The service emulator's own tests (plain Debian Python; the azurite stage must be there).
phase "emulator tests"
NV_EMULATOR_REQUIRE_STAGE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider tools/emulator/tests

# The README's code blocks, run as written, and the install layout with the export table.
phase "readme and install checks"
bash tools/check_readme.sh build/asan && bash tools/check_install.sh build/asan
# The one-module command of the README, on a small module of this build.
NV_BUILD_DIR=build/asan bash tools/module_test.sh nv_numeric >/dev/null

# The full suite last, so that its summary is the closing line (repeated after the phase times).
phase "ctest (asan)"
final_log=build/asan/ctest-final.log
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --test-dir build/asan --output-on-failure -j"$jobs" 2>&1 | tee "$final_log"
