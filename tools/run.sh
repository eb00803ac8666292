#!/usr/bin/env bash
# The main job: installs what it needs, builds the library and its Python module (Release, with
# the service emulator's test CA compiled in as an extra trust anchor), starts the emulator with
# its stage, and streams rows through the Python front end with examples/ingest_main.py: one
# million generated NDJSON rows over four channels, or the NDJSON file given as the argument.
# Prints each channel's committed offset and row count as the emulator reports them; exits
# non-zero if any row is missing or a row cannot be sent (named by its line).
#   bash tools/run.sh [NDJSON_FILE] [ingest_main.py options, e.g. --rows 200000 --channels 8]
#   (--rows only without a file; --timeout S bounds every wait: the client's creation, the
#   opens, an append refused as back-pressure, and the commit of all channels, after which the
#   run ends within seconds; --property KEY=VALUE sets a client key, one the library has)
#   bash tools/run.sh --help    (the options; nothing is installed or built)
# The arguments are checked before anything is installed or built. The library's log lines go to
# build/ingest_main.log (level BR_LOG_LEVEL, default warn); the rows of a file are each checked
# as JSON by the emulator, and a row that is not, or any protocol violation the emulator records,
# fails the run.
set -euo pipefail
caller=$(pwd)    # a file named on the command line is found from here
root=$(cd "$(dirname "$0")/.." && pwd)
main=$root/examples/ingest_main.py
for arg in "$@"; do
  case $arg in -h|--help) exec /usr/bin/python3 "$main" --help ;; esac
done
source_kind=$(/usr/bin/python3 "$main" --check-args "$@")
cd "$root"
row_check=()
if [ "$source_kind" = file ]; then row_check=(--row-check all); fi
if [ "${NV_RUN_SKIP_SETUP:-0}" != 1 ]; then bash tools/setup.sh; fi

source tools/session.sh
build=${NV_RUN_BUILD_DIR:-build/release}
# The Python module that streams the rows, and the rest of what `cmake --install` lays out (the
# library and the jar), so that the README's install command works after this job.
build_targets "$build" nv_installable
module_dir=$(cd "$build" && pwd)/src/bindings_python/module

begin_session

start_emulator "$work" --stage "${row_check[@]}"
echo "emulator: $emulator_url"

status=0
(cd "$caller" && PYTHONPATH="$module_dir" BR_LOG_LEVEL="${BR_LOG_LEVEL:-warn}" \
  /usr/bin/python3 "$main" --emulator-info "$work/emulator.json" "$@") || status=$?
end_session
exit "$status"
