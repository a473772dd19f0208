#!/usr/bin/python3
"""Fails when a folder library needs a symbol that only a folder above defines.

The folder libraries (build/src/<folder>/liborvanta_<folder>.a) are layered as
src/CMakeLists.txt lists them (ORVANTA_FOLDERS). A symbol that a library
leaves undefined must come from itself, a library below it or an outside
library; one defined only higher up is an upward link, which holds only as
long as every program happens to link the higher library too.

Usage: /usr/bin/python3 scripts/check-library-links.py [BUILD_DIR]
"""

import pathlib
import re
import subprocess
import sys

DEFINED = set("TtDdBbRrVvWwGgSsu")


def folders(root):
    text = (root / "src" / "CMakeLists.txt").read_text()
    match = re.search(r"set\(ORVANTA_FOLDERS ([^)]*)\)", text)
    return match.group(1).split()


def symbols(archive):
    """(defined, undefined) global symbol names of one static library."""
    out = subprocess.run(["nm", "--extern-only", "--format=posix", str(archive)], check=True,
                         capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2 or line.endswith(":"):
            continue
        name, kind = parts[0], parts[1]
        if kind == "U":
            undefined.add(name)
        elif kind in DEFINED:
            defined.add(name)
    return defined, undefined - defined


def demangled(name):
    return subprocess.run(["c++filt", name], check=True, capture_output=True, text=True).stdout.strip()


def main():
    root = pathlib.Path(__file__).resolve().parents[1]
    build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "build"
    order = folders(root)
    libraries = []
    for folder in order:
        archive = build / "src" / folder / f"liborvanta_{folder}.a"
        if not archive.is_file():
            print(f"Orvanta error: {archive} is missing; build the folder libraries first", file=sys.stderr)
            return 1
        libraries.append((folder, *symbols(archive)))
    problems = []
    below = set()
    for i, (folder, defined, undefined) in enumerate(libraries):
        below |= defined
        for higher, higher_defined, _ in libraries[i + 1:]:
            for name in sorted((undefined - below) & higher_defined):
                problems.append(f"liborvanta_{folder}.a needs {demangled(name)}, defined only in "
                                f"liborvanta_{higher}.a above it")
    for problem in problems:
        print(problem)
    if problems:
        print(f"library links: {len(problems)} upward reference(s)", file=sys.stderr)
        return 1
    print("library links: no folder library needs one above it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
