"""The generator of the parameter record: what it emits for a small list,
the input mistakes it stops the build for, and the key reference it writes,
with the components whose code reads each key."""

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
uint32 slam.count = 4294967295 in [1, )  # Count of things.
float slam.scale = 1 in (0, 1]  #Scale factor, 0 to 1.
"""
SETS = """\
thing-off: useThing=false mode=FIRST count=3
off-again = thing-off
"""
CHOICES = "flow: NONE ALL\n"
# A small source tree: useThing is read by the odometry, the rest by nothing.
SOURCES = {
    "src/odometry/thing.cpp": "bool thingOn(const Parameters &p) { return p.core.useThing; }\n",
    "src/parameters/checks.cpp": "void check(const Parameters &p) { use(p.slam.count); }\n",
}
READS = "# exceptions\n"
COPIES = "# settings copies\n"


def write_sources(root, sources):
    for path, text in sources.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)


def run(tmp_path, definitions=DEFINITIONS, sets=SETS, choices=CHOICES, reads=READS, copies=COPIES, sources=None):
    files = {"definitions": definitions, "sets": sets, "choices": choices, "reads": reads, "copies": copies}
    write_sources(tmp_path / "tree", SOURCES if sources is None else sources)
    arguments = [sys.executable, str(GENERATOR), "--salt-header", str(SALT), "--output", str(tmp_path / "out"),
                 "--docs", str(tmp_path / "docs" / "parameters.md"), "--sources", str(tmp_path / "tree")]
    for name, text in files.items():
        (tmp_path / name).write_text(text)
        arguments += ["--" + name, str(tmp_path / name)]
    return subprocess.run(arguments, capture_output=True, text=True)


def status_of(tmp_path, key):
    """The Status cell of the key's row in the written reference."""
    for row in (tmp_path / "docs" / "parameters.md").read_text().splitlines():
        if row.startswith("| `%s` |" % key):
            return re.split(r"(?<!\\)\|", row)[-2].strip()
    raise AssertionError("no row for " + key)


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
    assert '"thing-off, off-again"' in (out / "parameter_set_names.cpp").read_text()
    ranges = (out / "parameter_declared_ranges.cpp").read_text()
    assert 'checkRange("slam.scale", record.slam.scale, ValueRange{{0.0, false}, {1.0, true}});' in ranges
    assert 'checkRange("slam.count", record.slam.count, ValueRange{{1.0, true}, {INFINITY, false}});' in ranges
    assert "mode" not in ranges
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
    # Declared ranges are stated with the description; the sets are listed with what they assign.
    assert "| Scale factor, 0 to 1. Refused unless above 0 and at most 1. |" in docs
    assert "| Count of things. Refused unless at least 1. |" in docs
    sets = docs[docs.index("## Parameter sets"):]
    assert "- `thing-off`: `useThing: false`, `mode: FIRST`, `count: 3`\n" in sets
    assert "- `off-again`: the same as `thing-off`\n" in sets


def test_alias_keys_set_their_field(tmp_path):
    definitions = DEFINITIONS.replace("deprecated odometry.oldThing\n",
                                      "deprecated odometry.oldThing\nalias odometry.modeAlias = mode  # Mode.\n")
    definitions += "alias slam.scaleFactor = scale  # Another name for scale.\n"
    result = run(tmp_path, definitions=definitions, sources={"src/slam/scale.cpp": "s = p.slam.scale;\n"})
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
    aliases = docs[docs.index("## Alias keys"):]
    # An alias row tells whether its field is read, as the field's row does.
    assert "| `scaleFactor` | `scale` | `float` | Another name for scale. | read by: `slam` |" in aliases
    assert "| `modeAlias` | `mode` | enum: `FIRST`, `SECOND_ONE` | Mode. | %s |" % NO_EFFECT in aliases


NO_EFFECT = "accepted, has no effect yet"


# What counts as code reading a field, by where and how it names the member.
@pytest.mark.parametrize(
    "key, path, code, status",
    [
        ("useThing", "src/odometry/a.cpp", "if (p.core.useThing) go();", "read by: `odometry`"),
        ("useThing", "src/tracker/a.h", "return block->useThing;", "read by: `tracker`"),
        ("useThing", "src/replay/a.cpp", "auto field = &odometry::ParametersCore::useThing;", "read by: `replay`"),
        ("useThing", "src/api/a.cpp", "same = a.core.useThing == b.core.useThing;", "read by: `api`"),
        ("useThing", "src/api/a.cpp", "s.useThing = core\n    .useThing;", "read by: `api`"),
        ("useThing", "wrappers/oak/src/a.cpp", "on = parameters.core.useThing;", "read by: `wrappers/oak`"),
        ("offsets", "src/odometry/a.cpp", "n = p.core.offsets.size();", "read by: `odometry`"),
        # Assigning or filling a field, calling a member function of the same
        # name, longer names, comments and texts are no reads.
        ("useThing", "src/api/a.cpp", "p.core.useThing = false;", NO_EFFECT),
        ("offsets", "src/api/a.cpp", "p.core.offsets.push_back(1.0);", NO_EFFECT),
        ("offsets", "src/api/a.cpp", "p.core.offsets.assign(b, e);", NO_EFFECT),
        ("useThing", "src/api/a.cpp", "thing.useThing();", NO_EFFECT),
        ("useThing", "src/api/a.cpp", "x = p.core.useThingOften;", NO_EFFECT),
        ("useThing", "src/api/a.cpp", "x = 1; // p.core.useThing", NO_EFFECT),
        ("useThing", "src/api/a.cpp", "x = 1; /* p.core.useThing\n and more */ y = 2;", NO_EFFECT),
        ("useThing", "src/api/a.cpp", 'fail("odometry.useThing needs \\"more\\"");', NO_EFFECT),
        ("useThing", "src/api/a.cpp", 'fail(R"x(odometry.useThing ")x");', NO_EFFECT),
        # The record's own folder only fills and checks fields; tests and
        # files other than C++ are not scanned.
        ("useThing", "src/parameters/a.cpp", "if (p.core.useThing) fail();", NO_EFFECT),
        ("useThing", "tests/odometry/a.cpp", "EXPECT_TRUE(p.core.useThing);", NO_EFFECT),
        ("useThing", "src/api/notes.txt", "p.core.useThing", NO_EFFECT),
    ],
)
def test_status_names_the_components_whose_code_reads_the_field(tmp_path, key, path, code, status):
    result = run(tmp_path, sources={path: code + "\n"})
    assert result.returncode == 0, result.stderr
    assert status_of(tmp_path, key) == status


def test_status_lists_each_reading_component_once_in_order(tmp_path):
    sources = {
        "src/tracker/flow/a.cpp": "a = p.useThing;\n",
        "src/odometry/update/b.cpp": "b = p.useThing;\n",
        "src/odometry/c.h": "c = p.useThing;\n",
        "wrappers/oak/src/d.cpp": "d = p.useThing;\n",
    }
    result = run(tmp_path, sources=sources)
    assert result.returncode == 0, result.stderr
    assert status_of(tmp_path, "useThing") == "read by: `odometry`, `tracker`, `wrappers/oak`"


def test_exceptions_drop_accesses_that_are_no_reads_and_add_unseen_readers(tmp_path):
    sources = {
        "src/odometry/thing.cpp": "on = p.core.useThing;\n",
        "src/api/own.cpp": "on = own.useThing;\n",
        "wrappers/oak/src/a.cpp": "on = c.useThing;\n",
        "wrappers/oak/src/b.cpp": "s = c.scale;\n",
        "src/replay/count.cpp": "n = p.slam.count;\n",
    }
    reads = (READS + "ignore src/api/own.cpp: useThing  # Its own record.\n"
             "ignore wrappers/oak: useThing scale  # Its own record.\n"
             "reader parameters: mode count  # Read from the parsed input.\n")
    result = run(tmp_path, reads=reads, sources=sources)
    assert result.returncode == 0, result.stderr
    assert status_of(tmp_path, "useThing") == "read by: `odometry`"
    assert status_of(tmp_path, "scale") == NO_EFFECT
    assert status_of(tmp_path, "mode") == "read by: `parameters`"
    assert status_of(tmp_path, "count") == "read by: `parameters`, `replay`"
    assert status_of(tmp_path, "offsets") == NO_EFFECT
    docs = (tmp_path / "docs" / "parameters.md").read_text()
    # Each block counts its keys that no code reads.
    assert "3 keys; no code reads 1 of them yet." in docs
    assert "2 keys; no code reads 1 of them yet." in docs


# A settings record's plain copies: the whole record or one block as source.
THING_COPIES = """\
copies ThingSettings in src/odometry/thing_settings.cpp from parameters
on = useThing
limits.count = count
copies ScaleSettings in src/slam/scale_settings.cpp from slam
factor = scale
"""
THING_READERS = {
    "src/odometry/thing_settings.cpp": "void read(Thing &s, const Parameters &p) { parameters::copyThingSettings(s, p); }\n",
    "src/slam/scale_settings.cpp": "void read(Scale &s, const ParametersSlam &b) { parameters::copyScaleSettings(s, b); }\n",
}


def test_settings_copies_reach_the_header_and_count_as_reads_of_their_reader(tmp_path):
    result = run(tmp_path, copies=THING_COPIES, sources=THING_READERS)
    assert result.returncode == 0, result.stderr
    header = (tmp_path / "out" / "settings_copies.h").read_text()
    whole = header[header.index("void copyThingSettings"):header.index("void copyScaleSettings")]
    assert "(Settings &settings, const odometry::Parameters &parameters) {" in whole
    # Each copy reaches into its key's own block, whatever order they come in.
    assert "settings.on = parameters.core.useThing;\n    settings.limits.count = parameters.slam.count;\n}" in whole
    block = header[header.index("void copyScaleSettings"):]
    assert "(Settings &settings, const odometry::ParametersSlam &slam) {\n    settings.factor = slam.scale;\n}" in block
    # The reader's component reads what its copies read; nothing else does.
    assert status_of(tmp_path, "useThing") == "read by: `odometry`"
    assert status_of(tmp_path, "count") == "read by: `odometry`"
    assert status_of(tmp_path, "scale") == "read by: `slam`"
    assert status_of(tmp_path, "mode") == NO_EFFECT


def test_settings_copies_whose_file_no_longer_calls_them_stop_the_generator(tmp_path):
    readers = dict(THING_READERS)
    readers["src/slam/scale_settings.cpp"] = "// parameters::copyScaleSettings(s, b);\nvoid read() {}\n"
    result = run(tmp_path, copies=THING_COPIES, sources=readers)
    assert result.returncode == 1
    assert "%s:4: src/slam/scale_settings.cpp does not call copyScaleSettings" % (tmp_path / "copies") in result.stderr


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
        ("definitions", "double slam.r = 2 in [0, 1]  # Text.", "the default 2 is outside the key's range"),
        ("definitions", "double slam.r = 0 in [1, 0]  # Text.", "the range's low bound must be below its high bound"),
        ("definitions", "double slam.r = 0 in [0, ]  # Text.", "an open side of a range takes a round bracket"),
        ("definitions", "double slam.r = 0 in [0, x)  # Text.", "a range bound is a number: x"),
        ("sets", "x: scale=0", "scale=0 is outside the key's range (above 0 and at most 1)"),
        ("sets", "x: missing=1", "no field has the key missing"),
        ("sets", "x: name=b", "sets assign no texts or lists (name)"),
        ("sets", "x: mode=THIRD", "THIRD is not a value of mode"),
        ("sets", "x: count=1 count=2", "count is assigned twice"),
        ("sets", "y = nothing", "nothing names no earlier set"),
        ("sets", "none: useThing=true", "the set name none is taken"),
        ("sets", "thing-off = off-again", "the set name thing-off is taken"),
        ("reads", "ignore src/odometry: useThing", "every exception gives its reason"),
        ("reads", "ignore src/odometry useThing  # R.", "expected ignore PATH: KEY ... or reader COMPONENT"),
        ("reads", "reader odometry: missing  # R.", "no field has the key missing"),
        # Entries that change nothing are stale: the code they excuse is gone.
        ("reads", "ignore src/tracker: useThing  # R.", "nothing in src/tracker reads a member named useThing"),
        ("reads", "ignore src/odometry/thing.cpp: mode  # R.",
         "nothing in src/odometry/thing.cpp reads a member named mode"),
        ("reads", "reader odometry: useThing  # R.", "the scan already finds useThing read by odometry"),
        ("copies", "size = missing", "no field has the key missing"),
        ("copies", "factor = count", "factor is copied twice"),
        ("copies", "size: count", "expected copies NAME in PATH from SOURCE, or MEMBER = KEY"),
        ("copies", "copies ThingSettings in src/odometry/thing_settings.cpp from core",
         "the copies ThingSettings were given on line 1"),
        ("copies", "copies Other in src/odometry/other.cpp from everything",
         "copies come from core, parameters, slam, tracker, not everything"),
        # A reader given one block copies only from that block.
        ("copies", "copies Other in src/odometry/other.cpp from slam\nx = useThing",
         "useThing is a field of the core block, not of slam"),
        ("copies", "copies Other in src/odometry/other.cpp from core", "the copies Other list no field"),
    ],
)
def test_rejects_input_mistakes_with_their_place(tmp_path, file, extra_line, message):
    texts = {"definitions": DEFINITIONS, "sets": SETS, "reads": READS, "copies": THING_COPIES}
    texts[file] += extra_line + "\n"
    result = run(tmp_path, **texts, sources={**SOURCES, **THING_READERS})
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
        assert len(cells) == 5, row
        described[cells[0].strip().strip("`")] = cells[3].strip()
        assert re.fullmatch(r"read by: `[\w/]+`(, `[\w/]+`)*|" + NO_EFFECT, cells[4].strip()), row
    assert sorted(described) == sorted(keyed)
    assert all(described.values())
