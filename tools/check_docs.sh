#!/usr/bin/env bash
# Checks that the maintainer's map stays true to the tree: every decision record is in the ADR
# index, every module folder under src/ is named in the folder table of docs/architecture.md and
# in the README's layout. A folder counts as named only as a whole name in backticks (`log`, or
# `src/util/log`): the word log in "the test log", or src/prod inside `src/prod/metrics`, does not
# name it. Runs without a build.
#
#   tools/check_docs.sh              checks this repository
#   tools/check_docs.sh --root DIR   checks the tree at DIR
#   tools/check_docs.sh --self-test  runs the checks on small planted trees: one that passes and
#                                    one per rule that must fail
set -euo pipefail
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
# shellcheck source=tools/planted_trees.sh
source "$(dirname "$script")/planted_trees.sh"

self_test() {
  local fixture
  fixture=$(mktemp -d)
  trap 'rm -rf "$fixture"' RETURN
  # A clean tree: modules util/log and prod/metrics, one decision record, both maps naming both.
  plant_clean() {
    rm -rf "${fixture:?}"/*
    mkdir -p "$fixture"/src/util/log "$fixture"/src/prod/metrics "$fixture"/docs/adr
    echo 'nv_module(fx_log)' >"$fixture/src/util/log/CMakeLists.txt"
    echo 'nv_module(fx_metrics)' >"$fixture/src/prod/metrics/CMakeLists.txt"
    : >"$fixture/docs/adr/0001-a.md"
    printf '| [0001](0001-a.md) | a | Accepted |\n' >"$fixture/docs/adr/README.md"
    printf '# A\n\n## Folders\n\n| `src/util/log` | x |\n| `src/prod/metrics` | y |\n\n## Next\n' \
      >"$fixture/docs/architecture.md"
    printf '# R\n\n## Layout\n\n- `src/util`: `log`.\n- `src/prod`: `metrics`.\n\n## Next\n' \
      >"$fixture/README.md"
  }
  # Each case: what it plants on the clean tree, and the text the check must print.
  local -a names=(clean unindexed-record layout-word-in-prose table-path-prefix)
  local -a plants=(
    ':'
    ': >"$fixture/docs/adr/0002-b.md"'
    'printf "# R\n\n## Layout\n\n- the test log; \`metrics\`.\n\n## Next\n" >"$fixture/README.md"'
    'printf "# A\n\n## Folders\n\n| \`src/util/log\` | x |\n| \`src/prod/metrics/x\` | y |\n\n## Next\n" >"$fixture/docs/architecture.md"'
  )
  local -a expected=(
    'check_docs: 1 decision records indexed, 2 module folders mapped'
    'docs/adr/README.md does not list 0002-b.md'
    "README.md's layout does not name log (src/util/log)"
    "docs/architecture.md's folder table does not name src/prod/metrics"
  )
  run_planted_cases check_docs
}

read_check_args "$@"
cd "$root"
/usr/bin/python3 - <<'PY'
import pathlib, re, sys
root = pathlib.Path(".")
faults = []
index = (root / "docs/adr/README.md").read_text()
for adr in sorted((root / "docs/adr").glob("0*.md")):
    if f"]({adr.name})" not in index:
        faults.append(f"docs/adr/README.md does not list {adr.name}")
arch = (root / "docs/architecture.md").read_text()
table = arch[arch.index("## Folders"):]
table = table[:table.index("\n## ", 1)]
readme = (root / "README.md").read_text()
layout = readme[readme.index("## Layout"):]
layout = layout[:layout.index("\n## ", 1)]
modules = sorted(p.parent for p in root.glob("src/**/CMakeLists.txt")
                 if "nv_module(" in p.read_text() and p.parent != root / "src")


def names(text):
    """The names a map gives in backticks, whole."""
    return set(re.findall(r"`([^`\n]+)`", text))


table_names, layout_names = names(table), names(layout)
for folder in modules:
    rel = folder.relative_to("src").as_posix()
    name = folder.name
    if f"src/{rel}" not in table_names and name not in table_names:
        faults.append(f"docs/architecture.md's folder table does not name src/{rel}")
    if name not in layout_names and f"src/{rel}" not in layout_names:
        faults.append(f"README.md's layout does not name {name} (src/{rel})")
if faults:
    sys.exit("check_docs:\n  " + "\n  ".join(faults))
print(f"check_docs: {len(list((root / 'docs/adr').glob('0*.md')))} decision records indexed, "
      f"{len(modules)} module folders mapped")
PY
