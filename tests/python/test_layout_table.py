"""The layout table of docs/development.md and the source tree agree: every source folder has
a row, and every row that is not marked as coming names a folder that exists."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]


def layout_rows():
    text = (ROOT / "docs" / "development.md").read_text()
    section = text.split("## Layout", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        match = re.match(r"^\| `([^`]+)`(?:, `([^`]+)`)? \| (.*?) \|", line)
        if match:
            for folder in filter(None, match.group(1, 2)):
                rows[folder] = match.group(3)
    return rows


def source_folders():
    folders = set()
    for base in ("src", "wrappers"):
        for path in (ROOT / base).rglob("*"):
            if path.is_file() and path.suffix in (".h", ".cpp"):
                folders.add(path.parent.relative_to(ROOT).as_posix())
    return folders


def test_every_source_folder_has_a_row():
    rows = layout_rows()
    assert rows, "no layout table found"
    missing = sorted(f for f in source_folders() if f not in rows)
    assert not missing, f"folders without a row in the layout table of docs/development.md: {missing}"


def test_every_row_not_marked_coming_exists():
    stale = sorted(folder for folder, text in layout_rows().items()
                   if not text.startswith("*coming:*") and not (ROOT / folder.split("<")[0]).exists())
    assert not stale, f"rows naming folders that do not exist: {stale}"
