#!/usr/bin/python3
"""Fails on any #include that reaches from a folder to one it may not use.

Folders are layered from the ground up; a folder may include itself and the
folders its row names, nothing else. Inside the large folders the sub-folders
are layered the same way (SUBFOLDERS): a sub-folder may include itself and the
sub-folders listed before it, and every source of such a folder lives in one
of its listed sub-folders. Public headers (include/orvanta) come in
two kinds: value types, usable everywhere, and the session interface, usable
only where a session is driven or recorded. The table must also agree with the
libraries' declared links (DEPENDS in src/<folder>/CMakeLists.txt): an include
that the link graph does not cover would link by luck.

Usage: /usr/bin/python3 scripts/check-include-direction.py [--root DIR]
"""

import argparse
import pathlib
import re
import sys

PUBLIC_TYPES = "orvanta:types"      # value types, enums, input records, exports
PUBLIC_SESSION = "orvanta:session"  # the session interface and its outputs

# folder         may include (besides itself and the public value types)
ALLOWED = {
    "util":           [],
    "calibration":    ["util"],
    "parameters":     ["calibration", "util"],
    "tracker":        ["parameters", "calibration", "util"],
    "reconstruction": ["tracker", "parameters", "calibration", "util"],
    "solver":         ["reconstruction", "tracker", "parameters", "calibration", "util"],
    "slam":           ["solver", "reconstruction", "tracker", "parameters", "calibration", "util"],
    "aft":            ["slam", "solver", "reconstruction", "tracker", "parameters", "calibration", "util"],
    "odometry":       ["aft", "slam", "solver", "reconstruction", "tracker", "parameters", "calibration", "util"],
    "recorder":       [PUBLIC_SESSION, "tracker", "parameters", "calibration", "util"],
    "api":            [PUBLIC_SESSION, "recorder", "odometry", "aft", "slam", "solver", "reconstruction", "tracker",
                       "parameters", "calibration", "util"],
    "replay":         [PUBLIC_SESSION, "api", "recorder", "odometry", "tracker", "parameters", "calibration", "util"],
    # The calibration tool's library (wrappers/calibration).
    "calibcore":      ["tracker", "util"],
    "wrappers":       [PUBLIC_SESSION, "calibcore", "replay", "api", "parameters", "util"],
    # The public headers stand alone: they include only each other.
    "orvanta":        [PUBLIC_SESSION],
}

# Sub-folders from the ground up: each may include those before it.
SUBFOLDERS = {
    "util":      ["base", "containers", "math", "tables", "image", "io", "sensors", "timing", "threads"],
    "tracker":   ["records", "camera", "consensus", "frame", "detect", "flow", "ransac", "descriptors", "tracking"],
    "reconstruction": ["records", "mesh", "iso", "texture", "fusion", "worker"],
    "slam":      ["records", "pointmatch", "map", "mapping", "optimization", "registration", "landmarks", "relocalization",
                  "pipeline"],
    "solver":    ["records", "terms", "marginalisation", "ceres", "own"],
    "aft":       ["marginalisation", "imu", "window", "exchange", "slamside"],
    "odometry":  ["records", "filter", "measurements", "sensors", "pointcloud", "update", "init", "tracker_control",
                  "slambridge", "filtersession", "windowsession", "control"],
    "api":       ["records", "public", "exposure", "outputs", "mapping", "inputs", "session"],
    "replay":    ["reader", "video", "filters", "session"],
}
# (file, included header) -> why the include may point up. Keep it short.
SUBFOLDER_EXCEPTIONS = {}

SESSION_HEADERS = {"vio.h", "vio_output.h", "camera.h", "helpers.h", "mapping.h"}
# Headers of the calibration tool's library that are not public: "calibration/..."
# below this folder names the library's own sources, not src/calibration.
CALIBCORE_PRIVATE_ROOT = pathlib.Path("wrappers/calibration/calibcore/src")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
COMPONENT = re.compile(r"orvanta_component\(\s*(\w+)(.*?)\)", re.S)


def kind_of_include(name):
    """The folder an include names, or None for a local or unknown one."""
    parts = name.split("/")
    if len(parts) < 2:
        return None
    if parts[0] == "orvanta":
        return PUBLIC_SESSION if parts[-1] in SESSION_HEADERS else PUBLIC_TYPES
    return parts[0]


def sources(root):
    for folder in ("src", "include", "wrappers"):
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix in (".h", ".hpp", ".cpp", ".cc") and path.is_file():
                relative = path.relative_to(root)
                owner = "orvanta" if folder == "include" else relative.parts[1]
                if folder == "wrappers":
                    owner = "calibcore" if relative.parts[1] == "calibration" else "wrappers"
                yield relative, owner


def subfolder_problems(root):
    """Upward includes between the sub-folders of one folder."""
    problems = []
    for top, order in SUBFOLDERS.items():
        base = root / "src" / top
        if not base.is_dir():
            continue
        rank = {name: i for i, name in enumerate(order)}
        for path in sorted(base.rglob("*")):
            if path.suffix not in (".h", ".hpp", ".cpp", ".cc") or not path.is_file():
                continue
            relative = path.relative_to(root)
            inner = path.relative_to(base).parts
            if len(inner) < 2 or inner[0] not in rank:
                problems.append(f"{relative}: not in a sub-folder of src/{top} listed in SUBFOLDERS")
                continue
            text = path.read_text(errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                parts = match.group(1).split("/")
                if parts[0] != top or len(parts) < 3:
                    continue
                if parts[1] not in rank:
                    problems.append(f"{relative}:{number}: \"{match.group(1)}\" is in no listed sub-folder")
                elif rank[parts[1]] > rank[inner[0]] and \
                        (str(relative), match.group(1)) not in SUBFOLDER_EXCEPTIONS:
                    problems.append(f"{relative}:{number}: '{top}/{inner[0]}' may not include "
                                    f"\"{match.group(1)}\" ('{top}/{parts[1]}' sits above it)")
    return problems


def declared_links(root):
    """Folder -> folders reachable through the DEPENDS of its library."""
    direct = {}
    for cmake in sorted((root / "src").glob("*/CMakeLists.txt")):
        for match in COMPONENT.finditer(cmake.read_text()):
            words = match.group(2).split()
            deps, taking = [], False
            for word in words:
                if word in ("DEPENDS", "LIBRARIES"):
                    taking = word == "DEPENDS"
                elif taking and word.startswith("orvanta_"):
                    deps.append(word[len("orvanta_"):])
            direct[match.group(1)] = deps
    reach = {}

    def walk(folder, seen):
        for dep in direct.get(folder, []):
            if dep not in seen:
                seen.add(dep)
                walk(dep, seen)
        return seen

    for folder in direct:
        reach[folder] = walk(folder, set())
    return direct, reach


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=pathlib.Path(__file__).resolve().parents[1], type=pathlib.Path)
    root = parser.parse_args().root
    direct, reach = declared_links(root)
    problems = []
    for path, owner in sources(root):
        if owner not in ALLOWED:
            problems.append(f"{path}: folder '{owner}' has no row in the table of allowed includes")
            continue
        allowed = set(ALLOWED[owner]) | {owner, PUBLIC_TYPES}
        text = (root / path).read_text(errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = kind_of_include(match.group(1))
            if target is None or target == owner:
                continue
            if owner == "calibcore" and (root / CALIBCORE_PRIVATE_ROOT / match.group(1)).is_file():
                continue  # the tool library's own private header (its src folder is an include root)
            if target not in ALLOWED and not target.startswith("orvanta:"):
                continue  # a library's own header, e.g. "pybind11/..." given with quotes
            if target not in allowed:
                problems.append(f"{path}:{number}: '{owner}' may not include \"{match.group(1)}\"")
            elif owner in direct and not target.startswith("orvanta:") and target not in reach[owner]:
                problems.append(f"{path}:{number}: '{owner}' includes \"{match.group(1)}\" but its library "
                                f"does not link orvanta_{target} (add it to DEPENDS)")
    for folder, deps in direct.items():
        for dep in deps:
            if folder in ALLOWED and dep not in ALLOWED[folder]:
                problems.append(f"src/{folder}/CMakeLists.txt: links orvanta_{dep}, which the table does not allow")
    problems += subfolder_problems(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"include direction: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print("include direction: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
