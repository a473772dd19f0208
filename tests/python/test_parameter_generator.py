"""The generator of the parameter record: what it emits for a small list,
and the input mistakes it stops the build for."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GENERATOR = ROOT / "codegen" / "generate_parameters.py"
SALT = ROOT / "src" / "parameters" / "parameter_key_salt.h"

DEFINITIONS = """\
# comment
bool odometry.useThing = true
enum(FIRST, SECOND_ONE) odometry.mode = SECOND_ONE
list<double> odometry.offsets = {0}
deprecated odometry.oldThing
string tracker.name = "a # b"
uint32 slam.count = 4294967295
float slam.scale = 1
"""
SETS = """\
thing-off: useThing=false mode=FIRST count=3
off-again = thing-off
"""
CHOICES = "flow: NONE ALL\n"


def run(tmp_path, definitions=DEFINITIONS, sets=SETS, choices=CHOICES):
    files = {"definitions": definitions, "sets": sets, "choices": choices}
    arguments = [sys.executable, str(GENERATOR), "--salt-header", str(SALT), "--output", str(tmp_path / "out")]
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


@pytest.mark.parametrize(
    "file, extra_line, message",
    [
        ("definitions", "bool slam.useThing = false", "the key useThing was defined on line 2"),
        ("definitions", "int32 odometry.late = 1", "blocks must follow one another"),
        ("definitions", "enum(A, B) slam.e = C", "the default C is not a value name"),
        ("definitions", "enum(A, a) slam.e = A", "value names are upper case: a"),
        ("definitions", "uint32 slam.big = 4294967296", "out of the uint32 range"),
        ("definitions", "int32 slam.n = 1.5", "not a whole number: 1.5"),
        ("definitions", "double slam.x = fast", "not a number: fast"),
        ("definitions", "vector<int> slam.v = {}", "unknown type vector<int>"),
        ("definitions", "string slam.s = unquoted", "a text value must be one double-quoted string"),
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
