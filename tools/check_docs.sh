#!/usr/bin/env bash
# Checks that the maintainer's map stays true to the tree: every decision record is in the ADR
# index, every module folder under src/ is named in the folder table of docs/architecture.md and
# in the README's layout. Runs without a build.
set -euo pipefail
cd "$(dirname "$0")/.."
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
for folder in modules:
    rel = folder.relative_to("src").as_posix()
    name = folder.name
    if f"src/{rel}" not in table and f"`{name}`" not in table:
        faults.append(f"docs/architecture.md's folder table does not name src/{rel}")
    if name not in layout:
        faults.append(f"README.md's layout does not name {name} (src/{rel})")
if faults:
    sys.exit("check_docs:\n  " + "\n  ".join(faults))
print(f"check_docs: {len(list((root / 'docs/adr').glob('0*.md')))} decision records indexed, "
      f"{len(modules)} module folders mapped")
PY
