#!/usr/bin/env python3
"""Fails when a folder of src/ includes a folder above it, or two folders
include each other, naming each offending include; or when one folder holds
more than a third of the code, which would make it a layer in name only.

    tools/check_layers.py [SRC_DIR]

The layers, lowest first; a folder may include its own and those below it.
A folder that is not listed is an error too, so a new one gets a place.
"""
import pathlib
import re
import sys

LAYERS = ["sys", "core", "webdriver", "provision", "browser", "webclient", "app"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"')


def includes(src):
    """(from folder, to folder, 'file:line: text') for every cross-folder include."""
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cc") or not path.is_file():
            continue
        folder = path.relative_to(src).parts[0]
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if m and m.group(1) != folder:
                yield folder, m.group(1), f"{path.relative_to(src.parent)}:{n}: {line.strip()}"


def lines_by_folder(src):
    counts = {}
    for path in src.rglob("*"):
        if path.suffix in (".h", ".cc") and path.is_file():
            folder = path.relative_to(src).parts[0]
            counts[folder] = counts.get(folder, 0) + len(path.read_text(encoding="utf-8").splitlines())
    return counts


def check(src):
    rank = {name: i for i, name in enumerate(LAYERS)}
    problems, edges = [], {}
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    for name in sorted(folders - set(rank)):
        problems.append(f"src/{name}/ has no place in the layers of {pathlib.Path(__file__).name}")
    for frm, to, where in includes(src):
        edges.setdefault((frm, to), []).append(where)
        if frm in rank and to in rank and rank[to] > rank[frm]:
            problems.append(f"{where}: {frm}/ includes {to}/, a layer above it")
    for (frm, to), where in sorted(edges.items()):
        if frm < to and (to, frm) in edges:
            problems.append(f"{frm}/ and {to}/ include each other: {where[0]} and {edges[(to, frm)][0]}")
    counts = lines_by_folder(src)
    total = sum(counts.values())
    for name, n in sorted(counts.items()):
        if 3 * n > total:
            problems.append(f"src/{name}/ holds {n} of {total} lines, more than a third of the code")
    return problems, edges


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
    problems, edges = check(src)
    if "-v" in sys.argv[2:]:
        for (frm, to), where in sorted(edges.items()):
            print(f"{frm} -> {to}: {len(where)}")
        for name, n in sorted(lines_by_folder(src).items()):
            print(f"{name}: {n} lines")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} problem(s) with the layers {' < '.join(LAYERS)}", file=sys.stderr)
        return 1
    print(f"check_layers: includes follow the layers {' < '.join(LAYERS)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
