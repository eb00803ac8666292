#!/usr/bin/env bash
# Checks that dependencies between the library's folders go one way:
#  - code under src/util includes nothing from src/prod but the error type's headers;
#  - the metrics (src/prod/metrics) include neither the service client nor the telemetry service
#    that sends through it: both sit above them;
#  - no file includes another module's detail/ headers (a module's detail/ folder is private to
#    the folder that holds it);
#  - every module (a folder declaring nv_module) names in its DEPS each module its files include
#    (its tests may also include the modules of its TEST_DEPS);
#  - src/CMakeLists.txt lists the modules in dependency order, each after the modules of its DEPS.
# Prints every offence and exits 1 when there is one.
#
#   tools/check_includes.sh              checks this repository
#   tools/check_includes.sh --root DIR   checks the tree at DIR (its src/ folder)
#   tools/check_includes.sh --self-test  runs the checks on small planted trees: one that passes
#                                        and one per rule that must fail
set -euo pipefail
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
# shellcheck source=tools/planted_trees.sh
source "$(dirname "$script")/planted_trees.sh"

self_test() {
  local fixture
  fixture=$(mktemp -d)
  trap 'rm -rf "$fixture"' RETURN
  # A clean tree: top uses base; top's test also uses extra (a TEST_DEPS of top).
  plant_clean() {
    rm -rf "$fixture/src"
    mkdir -p "$fixture"/src/{base/detail,extra,top}
    printf 'set(NV_MODULE_DIRS\n    base\n    extra\n    top\n)\n' >"$fixture/src/CMakeLists.txt"
    echo 'nv_module(fx_base)' >"$fixture/src/base/CMakeLists.txt"
    echo 'nv_module(fx_extra DEPS fx_base)' >"$fixture/src/extra/CMakeLists.txt"
    printf 'nv_module(fx_top\n  DEPS fx_base  # the base\n  TEST_DEPS fx_extra)\n' \
      >"$fixture/src/top/CMakeLists.txt"
    echo '#include "base/detail/impl.h"' >"$fixture/src/base/base.h"
    : >"$fixture/src/base/detail/impl.h"
    echo '#include "base/base.h"' >"$fixture/src/extra/extra.h"
    printf '#include "top/top.h"\n#include "base/base.h"\n#include <vector>\n' \
      >"$fixture/src/top/top.cpp"
    : >"$fixture/src/top/top.h"
    printf '#include "top/top.h"\n#include "extra/extra.h"\n' >"$fixture/src/top/top_test.cpp"
  }
  # Each case: what it plants on the clean tree, and the text the check must print.
  local -a names=(clean undeclared-include test-include-outside-deps out-of-order detail)
  local -a plants=(
    ':'
    'echo "#include \"extra/extra.h\"" >>"$fixture/src/top/top.cpp"'
    'echo "nv_module(fx_top DEPS fx_base)" >"$fixture/src/top/CMakeLists.txt"'
    'printf "set(NV_MODULE_DIRS\n    top\n    base\n    extra\n)\n" >"$fixture/src/CMakeLists.txt"'
    'echo "#include \"base/detail/impl.h\"" >>"$fixture/src/top/top.cpp"'
  )
  local -a expected=(
    'check_includes: ok'
    'src/top/top.cpp: includes "extra/extra.h" of module fx_extra, which is not in the DEPS of fx_top'
    'src/top/top_test.cpp: includes "extra/extra.h" of module fx_extra, which is in neither the DEPS nor the TEST_DEPS of fx_top'
    'src/CMakeLists.txt: lists top (fx_top) before base (fx_base), a module of its DEPS'
    'src/top/top.cpp: includes "base/detail/impl.h", private to src/base'
  )
  run_planted_cases check_includes
}

read_check_args "$@"
cd "$root"

# The only headers of src/prod that src/util may include: the library-wide error type.
allowed_prod_headers=(prod/ingest_error.h)
# The folders src/prod/metrics may not include from: the layers above it.
metrics_forbidden=(prod/nv_client/ prod/telemetry/)

failed=0
report() {
  echo "$1: $2" >&2
  failed=1
}

# The modules: folder (under src) -> name, name -> folder, DEPS and TEST_DEPS.
declare -A module_of_dir=() dir_of_module=() deps_of=() test_deps_of=()
while IFS= read -r -d '' cmakelists; do
  dir=${cmakelists#src/}
  dir=${dir%/CMakeLists.txt}
  # The first nv_module(...) call, comments dropped and lines joined.
  call=$(sed 's/#.*//' "$cmakelists" | tr '\n' ' ' | grep -o 'nv_module([^)]*)' | head -n 1 || true)
  [[ -n $call ]] || continue
  read -r -a words <<<"${call#nv_module(}"
  words[-1]=${words[-1]%)}
  [[ -n ${words[-1]} ]] || unset 'words[-1]'
  name=${words[0]}
  deps="" test_deps="" list=none
  for word in "${words[@]:1}"; do
    case $word in
      DEPS) list=deps ;;
      TEST_DEPS) list=test ;;
      *) if [[ $list == deps ]]; then deps+=" $word"; elif [[ $list == test ]]; then test_deps+=" $word"; fi ;;
    esac
  done
  module_of_dir[$dir]=$name
  dir_of_module[$name]=$dir
  deps_of[$name]="$deps "
  test_deps_of[$name]="$test_deps "
done < <(find src -mindepth 2 -name CMakeLists.txt -print0 | sort -z)

# The module a path under src belongs to: that of the nearest enclosing module folder.
module_of() {
  local dir=$1
  while [[ $dir == */* || -n $dir ]]; do
    if [[ -n ${module_of_dir[$dir]:-} ]]; then
      echo "${module_of_dir[$dir]}"
      return
    fi
    [[ $dir == */* ]] || break
    dir=${dir%/*}
  done
}

declare -A module_of_file_dir=()
while IFS= read -r -d '' file; do
  rel=${file#src/}
  if [[ -z ${module_of_file_dir[${rel%/*}]+set} ]]; then
    module_of_file_dir[${rel%/*}]=$(module_of "${rel%/*}")
  fi
  self=${module_of_file_dir[${rel%/*}]}
  base=${file##*/}
  is_test=0
  [[ $base == *_test.cpp || $base == *_test_*.h || $base == *_test.h ]] && is_test=1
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
    # The module rule, for files of a module including a header of another module.
    [[ -n $self && $header == */* ]] || continue
    if [[ -z ${module_of_file_dir[${header%/*}]+set} ]]; then
      module_of_file_dir[${header%/*}]=$(module_of "${header%/*}")
    fi
    other=${module_of_file_dir[${header%/*}]}
    [[ -n $other && $other != "$self" ]] || continue
    [[ ${deps_of[$self]} == *" $other "* ]] && continue
    if [[ $is_test == 1 ]]; then
      [[ ${test_deps_of[$self]} == *" $other "* ]] && continue
      report "$file" "includes \"$header\" of module $other, which is in neither the DEPS nor the TEST_DEPS of $self"
    else
      report "$file" "includes \"$header\" of module $other, which is not in the DEPS of $self"
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find src bench -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' \) -print0 2>/dev/null)

# The order of src/CMakeLists.txt: every module after the modules of its DEPS.
listed=$(sed 's/#.*//' src/CMakeLists.txt | tr '\n' ' ' |
         grep -o 'set(NV_MODULE_DIRS[^)]*)' | head -n 1 || true)
listed=${listed#set(NV_MODULE_DIRS}
listed=${listed%)}
declare -A position=()
i=0
for dir in $listed; do
  name=${module_of_dir[$dir]:-}
  [[ -n $name ]] && position[$name]=$i
  i=$((i + 1))
done
for dir in $listed; do
  name=${module_of_dir[$dir]:-}
  [[ -n $name ]] || continue
  for dep in ${deps_of[$name]}; do
    [[ -n ${position[$dep]:-} ]] || continue
    if ((position[$dep] > position[$name])); then
      report src/CMakeLists.txt "lists $dir ($name) before ${dir_of_module[$dep]} ($dep), a module of its DEPS"
    fi
  done
done
for name in "${!dir_of_module[@]}"; do
  [[ -n ${position[$name]:-} ]] ||
    report src/CMakeLists.txt "does not list ${dir_of_module[$name]} ($name) in NV_MODULE_DIRS"
done

if [[ $failed == 1 ]]; then
  echo "check_includes: dependency rule broken (see docs/architecture.md)" >&2
  exit 1
fi
echo "check_includes: ok"
