#!/usr/bin/env bash
# Runs the example of one front end from a fresh clone: installs the packages, builds what that
# front end needs (Release, with the service emulator's test CA compiled in as an extra trust
# anchor), starts the emulator and runs the example against it.
#   bash tools/example.sh python   # builds the module _python_ffi.abi3.so and runs
#                                  # examples/python/ingest_example.py
#   bash tools/example.sh java     # builds libnv_ingest.so and nv_ingest.jar, compiles and runs
#                                  # examples/java/IngestExample.java
#   bash tools/example.sh c        # builds libnv_ingest.so, compiles and runs
#                                  # examples/c/ingest_example.c
# Each command it runs is printed first (with "+"), so that it can be run by hand.
# NV_RUN_BUILD_DIR (default build/release) chooses the build; NV_RUN_SKIP_SETUP=1 skips setup;
# NV_RUN_PRELOAD names a library preloaded into the Python or Java example (the sanitizer runtime
# for a build with AddressSanitizer); CC, CFLAGS and LDFLAGS compile the C example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
front_end=${1:-}
case $front_end in
  python | java | c) ;;
  *)
    sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
if [ "${NV_RUN_SKIP_SETUP:-0}" != 1 ]; then bash tools/setup.sh; fi

source tools/session.sh
build=$(mkdir -p "${NV_RUN_BUILD_DIR:-build/release}" && cd "${NV_RUN_BUILD_DIR:-build/release}" && pwd)
case $front_end in
  python) build_targets "$build" nv_python_ffi ;;
  java) build_targets "$build" nv_ingest nv_ingest_jar ;;
  c) build_targets "$build" nv_ingest ;;
esac

begin_session
start_emulator "$work" --workers 0
write_profile "$work"
echo "emulator: $emulator_url (client profile: $work/profile.json)"

run() {
  echo "+ $*"
  "$@"
}
preload=()
if [ -n "${NV_RUN_PRELOAD:-}" ]; then preload=(env LD_PRELOAD="$NV_RUN_PRELOAD"); fi
case $front_end in
  python)
    PYTHONPATH=$build/src/bindings_python/module BR_LOG_LEVEL=${BR_LOG_LEVEL:-warn} \
      run "${preload[@]}" /usr/bin/python3 examples/python/ingest_example.py "$work/profile.json"
    ;;
  java)
    run javac -cp "$build/src/bindings_java/nv_ingest.jar" -d "$work/classes" \
      examples/java/IngestExample.java
    run "${preload[@]}" java -Dnv.ingest.library="$build/src/libnv_ingest.so" \
      -cp "$build/src/bindings_java/nv_ingest.jar:$work/classes" IngestExample \
      "$emulator_url" "$emulator_account" "$emulator_user" "$emulator_key"
    ;;
  c)
    # shellcheck disable=SC2086  # CFLAGS and LDFLAGS hold several flags
    run "${CC:-cc}" ${CFLAGS:-} -Iinclude examples/c/ingest_example.c -L"$build/src" -lnv_ingest \
      -Wl,-rpath,"$build/src" ${LDFLAGS:-} -o "$work/ingest_example"
    run "$work/ingest_example" "$work/profile.json"
    ;;
esac
