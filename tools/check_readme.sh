#!/usr/bin/env bash
# Runs the code blocks of README.md as written, against a built tree (default build/asan):
#  - every ```sh block, line by line, from the top of the source tree (tools/example.sh for each
#    front end, with setup skipped and the given build);
#  - the ```python block, which must be examples/python/ingest_example.py whole, twice against
#    one emulator: the second run must continue after the first's committed offset, so that the
#    emulator counts every row once and records no violation.
# A block in any other language fails the check: the README shows only what CI runs.
#   bash tools/check_readme.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$(cd "${1:-build/asan}" && pwd)
source tools/session.sh
begin_session

/usr/bin/python3 - README.md "$work" <<'PY'
import re, sys
from pathlib import Path
text = Path(sys.argv[1]).read_text()
out = Path(sys.argv[2])
blocks = re.findall(r"^```(\w*)\n(.*?)^```$", text, re.S | re.M)
sh = [b for lang, b in blocks if lang == "sh"]
py = [b for lang, b in blocks if lang == "python"]
other = sorted({lang or "(none)" for lang, _ in blocks} - {"sh", "python"})
if other:
    sys.exit(f"README.md: code blocks in {', '.join(other)}: CI runs only sh and python blocks")
if len(py) != 1 or py[0] != Path("examples/python/ingest_example.py").read_text():
    sys.exit("README.md: the python block is not examples/python/ingest_example.py whole")
(out / "commands").write_text("".join(sh))
(out / "snippet.py").write_text(py[0])
PY

# The environment a sanitized build needs: its runtime preloaded into the uninstrumented Python
# and Java hosts, and the C example compiled with the same sanitizers.
sanitize=$(sed -n 's/^NV_SANITIZE:STRING=//p' "$build/CMakeCache.txt")
host_env=()
c_env=()
if [[ $sanitize == *address* ]]; then
  runtime=$(clang-19 -print-file-name=libclang_rt.asan-x86_64.so)
  host_env=(NV_RUN_PRELOAD="$runtime" PYTHONMALLOC=malloc
            ASAN_OPTIONS="detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1:detect_stack_use_after_return=0")
  c_env=(CC=clang-19 CFLAGS="-fsanitize=$sanitize"
         LDFLAGS="-fsanitize=$sanitize -fsanitize-link-c++-runtime -lstdc++")
fi

while IFS= read -r line; do
  [ -z "$line" ] && continue
  echo "== README: $line"
  extra=("${host_env[@]}")
  [[ $line == *" c" ]] && extra=("${c_env[@]}")
  env NV_RUN_SKIP_SETUP=1 NV_RUN_BUILD_DIR="$build" NV_RUN_JOBS=2 "${extra[@]}" bash -c "$line"
done <"$work/commands"

echo "== README: the Python program, twice against one emulator"
start_emulator "$work" --workers 0
write_profile "$work"
for run in 1 2; do
  env PYTHONPATH="$build/src/bindings_python/module" BR_LOG_LEVEL=warn \
    ${host_env[@]+"${host_env[@]/#NV_RUN_PRELOAD=/LD_PRELOAD=}"} \
    /usr/bin/python3 "$work/snippet.py" "$work/profile.json"
done
/usr/bin/python3 - "$work/emulator.json" <<'PY'
import json, sys
sys.path.insert(0, "tools/emulator")
from nv_emulator import EmulatorClient
info = json.load(open(sys.argv[1]))
emulator = EmulatorClient(info["url"], info["ca_file"])
state = emulator.state()
channel = [c for k, c in emulator.channels().items() if k.lower().endswith("/example_channel")]
rows = channel[0]["rows_committed"] if channel else 0
if rows != 200 or state["violation_counts"]:
    sys.exit(f"two runs of the README program: {rows} rows committed (expected 200), "
             f"violations {state['violation_counts']} {state['violations'][:3]}")
print("two runs committed 200 rows, each once; no violation")
PY
