# Sourced by the scripts that build the library and run a program against the service emulator
# (run.sh, example.sh, check_readme.sh). Defines:
#   build_targets DIR TARGET...            configures DIR as a Release build with the emulator's
#                                          test CA compiled in as an extra trust anchor (unless DIR
#                                          is configured already) and builds the targets
#   start_emulator DIR [serve options...]  starts the emulator in the background; its info is in
#                                          DIR/emulator.json, its log in DIR/emulator.log
#   write_profile DIR                      writes DIR/profile.json, a client profile for it (url,
#                                          account, user, private_key_file)
#   stop_emulator                          stops it (also safe when none was started)
#   begin_session                          makes the scratch folder $work; at exit, the emulator
#                                          is stopped and the folder removed (end_session)
# and sets emulator_url, emulator_account, emulator_user and emulator_key.
emulator_pid=

build_targets() {
  local dir=$1
  shift
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local ca
  ca=$(/usr/bin/python3 "$root/tools/emulator/emulator.py" pki)
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNV_BUILD_TESTS=OFF \
      -DNV_BUILD_BENCH=OFF -DNV_EXTRA_TRUST_ANCHORS="$ca" >/dev/null
  elif ! grep -q '^NV_EXTRA_TRUST_ANCHORS:.*=.' "$dir/CMakeCache.txt"; then
    cmake -S "$root" -B "$dir" -DNV_EXTRA_TRUST_ANCHORS="$ca" >/dev/null
  fi
  cmake --build "$dir" -j"${NV_RUN_JOBS:-$(nproc)}" --target "$@"
}

start_emulator() {
  local dir=$1
  shift
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  /usr/bin/python3 "$root/tools/emulator/emulator.py" serve "$@" --info-file "$dir/emulator.json" \
    >"$dir/emulator.out" 2>"$dir/emulator.log" &
  emulator_pid=$!
  for _ in $(seq 1 300); do
    [ -s "$dir/emulator.json" ] && break
    if ! kill -0 "$emulator_pid" 2>/dev/null; then
      cat "$dir/emulator.log" >&2
      echo "the emulator did not start" >&2
      return 1
    fi
    sleep 0.1
  done
  [ -s "$dir/emulator.json" ] || { echo "the emulator did not start in 30 s" >&2; return 1; }
  local info
  info=$(/usr/bin/python3 -c 'import json, sys
i = json.load(open(sys.argv[1]))
print(i["url"], i["account"], i["user"], i["private_key_file"])' "$dir/emulator.json")
  read -r emulator_url emulator_account emulator_user emulator_key <<<"$info"
}

write_profile() {
  /usr/bin/python3 -c 'import json, sys
i = json.load(open(sys.argv[1] + "/emulator.json"))
json.dump({k: i[k] for k in ("url", "account", "user", "private_key_file")},
          open(sys.argv[1] + "/profile.json", "w"), indent=2)' "$1"
}

stop_emulator() {
  if [ -n "$emulator_pid" ] && kill -0 "$emulator_pid" 2>/dev/null; then
    kill -TERM "$emulator_pid" 2>/dev/null || true
    # A stopped emulator (SIGSTOP, a debugger) acts on the signal only once it runs again.
    kill -CONT "$emulator_pid" 2>/dev/null || true
    # It stops its stage's processes before it ends; one that has not ended after 30 s is
    # killed, so that the run ends whatever became of it.
    sleep 30 &
    local guard=$!
    wait -n "$emulator_pid" "$guard" 2>/dev/null || true
    if kill -0 "$guard" 2>/dev/null; then
      kill "$guard" 2>/dev/null || true
    else
      echo "the emulator did not stop within 30 s of SIGTERM; killing it" >&2
      kill -KILL "$emulator_pid" 2>/dev/null || true
    fi
    wait "$emulator_pid" "$guard" 2>/dev/null || true
  fi
  emulator_pid=
}

end_session() {
  stop_emulator
  rm -rf "$work"
}

begin_session() {
  work=$(mktemp -d)
  trap end_session EXIT
  trap 'exit 130' INT TERM
}
