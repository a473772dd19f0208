"""The generator of the parameter record: what it emits for a small list,
the input mistakes it stops the build for, and the key reference it writes."""

import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GENERATOR = ROOT / "codegen" / "generate_parameters.py"
SALT = ROOT / "src" / "parameters" / "parameter_key_salt.h"

DEFINITIONS = """\
# comment
bool odometry.useThing = true  # Turns the thing on.
enum(FIRST, SECOND_ONE) odometry.mode = SECOND_ONE  # Mode of the thing.
list<double> odometry.offsets = {0}  # Offsets (m) | per axis.
deprecated odometry.oldThing
string tracker.name = "a # b"  # Name, which may hold "#".
uint32 slam.count = 4294967295  # Count of things.
float slam.scale = 1  #Scale factor, 0 to 1.
"""
SETS = """\
thing-off: useThing=false mode=FIRST count=3
off-again = thing-off
"""
CHOICES = "flow: NONE ALL\n"


def run(tmp_path, definitions=DEFINITIONS, sets=SETS, choices=CHOICES):
    files = {"definitions": definitions, "sets": sets, "choices": choices}
    arguments = [sys.executable, str(GENERATOR), "--salt-header", str(SALT), "--output", str(tmp_path / "out"),
                 "--docs", str(tmp_path / "docs" / "parameters.md")]
    for name, text in files.items():
        (tmp_path / name).write_text(text)
        arguments += ["--" + name, str(tmp_path / name)]
    return subprocess.run(arguments, capture_output=True, text=True)


def test_emits_blocks_setter_and_sets(tmp_path):
    result = run(tmp_path)
    assert result.returncode == 0, result.stderr
    out = tmp_path / "out"
    blocks = (out / "parameter_blocks.h").read_text()
    assert "bool useThing = true;" in blocks
    assert "enum : std::int32_t { FIRST = 0, SECOND_ONE = 1 };" in blocks
    assert "std::int32_t mode = 1;" in blocks
    assert "std::vector<double> offsets = {0.0};" in blocks
    assert 'std::string name = "a # b";' in blocks
    assert "std::uint32_t count = 4294967295u;" in blocks
    assert "float scale = 1.0f;" in blocks
    setter = (out / "parameter_setter.cpp").read_text()
    # Keys and value names are digests only; deprecated keys stay plain.
    for name in ("useThing", "SECOND_ONE", "offsets"):
        assert '"%s"' % name not in setter
    assert 'parser.warnDeprecated("oldThing", "");' in setter
    assert setter.index("record.core.offsets") < setter.index('"oldThing"') < setter.index("record.tracker.name")
    sets = (out / "parameter_set_table.cpp").read_text()
    assert "thing-off" not in sets
    assert sets.count("applyGroup0}") == 2  # the further name shares the group
    assert "record.slam.count = 3u;" in sets


def test_descriptions_reach_the_header_and_the_reference(tmp_path):
    result = run(tmp_path)
    assert result.returncode == 0, result.stderr
    blocks = (tmp_path / "out" / "parameter_blocks.h").read_text()
    assert "    // Turns the thing on.\n    bool useThing = true;\n" in blocks
    assert '    // Name, which may hold "#".\n    std::string name = "a # b";\n' in blocks
    assert "    // Scale factor, 0 to 1.\n    float scale = 1.0f;\n" in blocks
    docs = (tmp_path / "docs" / "parameters.md").read_text()
    assert "| `useThing` | `bool` | `true` | Turns the thing on. |" in docs
    assert "| `mode` | enum: `FIRST`, `SECOND_ONE` | `SECOND_ONE` | Mode of the thing. |" in docs
    # Lists read as a configuration writes them; a "|" must not split the row.
    assert "| `offsets` | `list<double>` | `[0]` | Offsets (m) \\| per axis. |" in docs
    assert '| `name` | `string` | `"a # b"` | Name, which may hold "#". |' in docs
    # Each block has its own table; deprecated keys are listed apart, not as rows.
    assert docs.index("`useThing`") < docs.index("## Tracker") < docs.index("`name`") < docs.index("## SLAM")
    assert "| `oldThing`" not in docs
    assert "`oldThing`" in docs[docs.index("## Deprecated keys"):]


def test_alias_keys_set_their_field(tmp_path):
    definitions = DEFINITIONS.replace("deprecated odometry.oldThing\n",
                                      "deprecated odometry.oldThing\nalias odometry.modeAlias = mode  # Mode.\n")
    definitions += "alias slam.scaleFactor = scale  # Another name for scale.\n"
    result = run(tmp_path, definitions=definitions)
    assert result.returncode == 0, result.stderr
    setter = (tmp_path / "out" / "parameter_setter.cpp").read_text()
    assert '"scaleFactor"' not in setter  # digests only, like every key
    # The alias reads into its field's member, with the field's value names.
    assert setter.count("record.slam.scale);") == 2
    assert setter.count("readEnum(parser, KEYS[1], VALUE_NAMES + 0, 2, record.core.mode);") == 1
    assert setter.count("VALUE_NAMES + 0, 2, record.core.mode);") == 2
    assert "constexpr Digest KEYS[8]" in setter
    blocks = (tmp_path / "out" / "parameter_blocks.h").read_text()
    assert "scaleFactor" not in blocks and "modeAlias" not in blocks
    docs = (tmp_path / "docs" / "parameters.md").read_text()
    assert "| `scaleFactor` | `scale` | `float` | Another name for scale. |" in docs[docs.index("## Alias keys"):]


@pytest.mark.parametrize(
    "file, extra_line, message",
    [
        ("definitions", "bool slam.useThing = false  # Text.", "the key useThing was defined on line 2"),
        ("definitions", "int32 odometry.late = 1  # Text.", "blocks must follow one another"),
        ("definitions", "enum(A, B) slam.e = C  # Text.", "the default C is not a value name"),
        ("definitions", "enum(A, a) slam.e = A  # Text.", "value names are upper case: a"),
        ("definitions", "uint32 slam.big = 4294967296  # Text.", "out of the uint32 range"),
        ("definitions", "int32 slam.n = 1.5  # Text.", "not a whole number: 1.5"),
        ("definitions", "double slam.x = fast  # Text.", "not a number: fast"),
        ("definitions", "vector<int> slam.v = {}  # Text.", "unknown type vector<int>"),
        ("definitions", "string slam.s = unquoted  # Text.", "a text value must be one double-quoted string"),
        ("definitions", "bool slam.undocumented = true", "the key undocumented has no description"),
        ("definitions", "bool slam.blank = true  #   ", "the key blank has no description"),
        # The "#" inside the quotes is part of the default, not a description.
        ("definitions", 'string slam.hashed = "x # y"', "the key hashed has no description"),
        ("definitions", "bool slam.spliced = true  # Ends in \\", "a description may not end with a backslash"),
        ("definitions", "alias slam.other = missing  # Text.", "the alias other names no earlier field missing"),
        ("definitions", "alias slam.other = useThing  # Text.",
         "the alias other and its field useThing are in different blocks"),
        ("definitions", "alias slam.count = scale  # Text.", "the key count was defined on line"),
        ("definitions", "alias slam.other = scale", "the alias other has no description"),
        ("sets", "x: missing=1", "no field has the key missing"),
        ("sets", "x: name=b", "sets assign no texts or lists (name)"),
        ("sets", "x: mode=THIRD", "THIRD is not a value of mode"),
        ("sets", "x: count=1 count=2", "count is assigned twice"),
        ("sets", "y = nothing", "nothing names no earlier set"),
        ("sets", "none: useThing=true", "the set name none is taken"),
        ("sets", "thing-off = off-again", "the set name thing-off is taken"),
    ],
)
def test_rejects_input_mistakes_with_their_place(tmp_path, file, extra_line, message):
    texts = {"definitions": DEFINITIONS, "sets": SETS}
    texts[file] += extra_line + "\n"
    result = run(tmp_path, **texts)
    assert result.returncode == 1
    # The message names the file and the line of the mistake: the added one.
    place = "%s:%d: " % (tmp_path / file, len(texts[file].splitlines()))
    assert place + message in result.stderr


REAL_DEFINITIONS = ROOT / "codegen" / "parameter_definitions"
COMMITTED_DOCS = ROOT / "docs" / "parameters.md"


def test_committed_reference_matches_the_definitions(tmp_path):
    written = tmp_path / "parameters.md"
    result = subprocess.run(
        [sys.executable, str(GENERATOR), "--definitions", str(REAL_DEFINITIONS), "--docs", str(written)],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    assert written.read_text() == COMMITTED_DOCS.read_text(), (
        "docs/parameters.md is stale: run /usr/bin/python3 codegen/generate_parameters.py "
        "--definitions codegen/parameter_definitions --docs docs/parameters.md"
    )


def test_committed_reference_has_one_described_row_per_keyed_definition():
    keyed = []
    for line in REAL_DEFINITIONS.read_text().splitlines():
        line = line.strip()
        if line and not line.startswith("#") and not line.startswith("deprecated "):
            keyed.append(re.match(r"^(enum\([^)]*\)|\S+)\s+\w+\.(\w+)", line).group(2))
    rows = [line for line in COMMITTED_DOCS.read_text().splitlines() if line.startswith("| `")]
    assert len(rows) == len(keyed)
    described = {}
    for row in rows:
        cells = re.split(r"(?<!\\)\|", row)[1:-1]
        assert len(cells) == 4, row
        described[cells[0].strip().strip("`")] = cells[3].strip()
    assert sorted(described) == sorted(keyed)
    assert all(described.values())
