#!/usr/bin/env bash
# Checks that dependencies between the library's folders go one way:
#  - code under src/util includes nothing from src/prod but the error type's headers;
#  - the metrics (src/prod/metrics) include neither the service client nor the telemetry service
#    that sends through it: both sit above them;
#  - no file includes another module's detail/ headers (a module's detail/ folder is private to
#    the folder that holds it).
# Prints every offending include and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# The only headers of src/prod that src/util may include: the library-wide error type.
allowed_prod_headers=(prod/ingest_error.h)
# The folders src/prod/metrics may not include from: the layers above it.
metrics_forbidden=(prod/nv_client/ prod/telemetry/)

failed=0
report() {
  echo "$1: $2" >&2
  failed=1
}

while IFS= read -r -d '' file; do
  while IFS= read -r line; do
    header=${line#*\"}
    header=${header%%\"*}
    case $file in
      src/util/*)
        if [[ $header == prod/* ]]; then
          ok=0
          for a in "${allowed_prod_headers[@]}"; do [[ $header == "$a" ]] && ok=1; done
          [[ $ok == 1 ]] || report "$file" "src/util may include only the error type from src/prod, not \"$header\""
        fi
        ;;
      src/prod/metrics/*)
        for f in "${metrics_forbidden[@]}"; do
          if [[ $header == "$f"* ]]; then
            report "$file" "src/prod/metrics sits below \"$f\" and may not include \"$header\""
          fi
        done
        ;;
    esac
    if [[ $header == */detail/* ]]; then
      owner=${header%%/detail/*}
      [[ $file == src/"$owner"/* ]] || report "$file" "includes \"$header\", private to src/$owner"
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find src bench -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' \) -print0 2>/dev/null)

if [[ $failed == 1 ]]; then
  echo "check_includes: dependency rule broken (see docs/architecture.md)" >&2
  exit 1
fi
echo "check_includes: ok"
