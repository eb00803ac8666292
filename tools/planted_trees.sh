# Shared by the tree checks (check_docs.sh, check_includes.sh): their command line, and the run
# of a check's self-test over planted trees. Sourced; the check defines `script` (its own path)
# and `self_test`.

# Runs the cases of the caller's self_test: for each of its `names`, plant_clean builds the clean
# tree in `fixture`, `plants[i]` changes it, and the check run on it must pass (case "clean") or
# fail, printing `expected[i]`. Sees the caller's locals (bash scopes them dynamically). Returns
# 1 when a case went otherwise; `label` names the check in what it prints.
run_planted_cases() {
  local label=$1 i output status want_pass passed failures=0
  for i in "${!names[@]}"; do
    plant_clean
    eval "${plants[$i]}"
    status=0
    output=$(bash "$script" --root "$fixture" 2>&1) || status=$?
    want_pass=0 passed=0
    [[ ${names[$i]} == clean ]] && want_pass=1
    [[ $status == 0 ]] && passed=1
    if [[ $want_pass != "$passed" || $output != *"${expected[$i]}"* ]]; then
      echo "$label self-test: case ${names[$i]}: exit status $status, output:" >&2
      echo "$output" >&2
      failures=1
    fi
  done
  [[ $failures == 0 ]] || return 1
  echo "$label self-test: ok (${#names[@]} cases)"
}

# The checks' command line: no argument checks this repository, --root DIR the tree at DIR,
# --self-test runs self_test and exits. Sets `root`.
read_check_args() {
  root=$(dirname "$script")/..
  case ${1:-} in
    --self-test) self_test; exit ;;
    --root) root=$2 ;;
    "") ;;
    *) echo "usage: $script [--root DIR | --self-test]" >&2; exit 2 ;;
  esac
}
