#!/usr/bin/env bash
# The main job: installs what it needs, builds the library and its Python module (Release, with
# the service emulator's test CA compiled in as an extra trust anchor), starts the emulator with
# its stage, and streams rows through the Python front end with examples/ingest_main.py: one
# million generated NDJSON rows over four channels, or the NDJSON file given as the argument.
# Prints each channel's committed offset and row count as the emulator reports them; exits
# non-zero if any row is missing.
#   bash tools/run.sh [NDJSON_FILE] [ingest_main.py options, e.g. --rows 200000 --channels 8]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
if [ "${NV_RUN_SKIP_SETUP:-0}" != 1 ]; then bash tools/setup.sh; fi

build=${NV_RUN_BUILD_DIR:-build/release}
ca=$(/usr/bin/python3 tools/emulator/emulator.py pki)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNV_BUILD_TESTS=OFF \
  -DNV_BUILD_BENCH=OFF -DNV_EXTRA_TRUST_ANCHORS="$ca" >/dev/null
cmake --build "$build" -j"${NV_RUN_JOBS:-$(nproc)}" --target nv_python_ffi
module_dir="$root/$build/src/bindings_python/module"

work=$(mktemp -d)
emulator_pid=
stop_emulator() {
  if [ -n "$emulator_pid" ] && kill -0 "$emulator_pid" 2>/dev/null; then
    kill -TERM "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
  fi
  emulator_pid=
  rm -rf "$work"
}
trap stop_emulator EXIT
trap 'exit 130' INT TERM

/usr/bin/python3 tools/emulator/emulator.py serve --stage --info-file "$work/emulator.json" \
  >"$work/emulator.out" 2>"$work/emulator.log" &
emulator_pid=$!
for _ in $(seq 1 300); do
  [ -s "$work/emulator.json" ] && break
  if ! kill -0 "$emulator_pid" 2>/dev/null; then
    cat "$work/emulator.log" >&2
    echo "the emulator did not start" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$work/emulator.json" ] || { echo "the emulator did not start in 30 s" >&2; exit 1; }
echo "emulator: $(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$work/emulator.json")"

status=0
PYTHONPATH="$module_dir" BR_LOG_LEVEL="${BR_LOG_LEVEL:-warn}" \
  /usr/bin/python3 examples/ingest_main.py --emulator-info "$work/emulator.json" "$@" || status=$?
stop_emulator
exit "$status"
