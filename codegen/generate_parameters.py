#!/usr/bin/python3
"""Generates the engine parameter record's code from codegen/parameter_definitions
and codegen/parameter_sets.

Outputs (in the given folder):
  parameter_blocks.h       the three blocks with their defaults and value names
  parameter_setter.cpp     the walk that applies explicit keys (digests only)
  parameter_set_table.cpp  the named sets (digests only) and their assignments
  parameter_set_names.cpp  the set names as one text, for the message that lists them
  parameter_declared_ranges.cpp  the checks of the ranges the definitions declare
  parameter_equality.cpp   field-by-field equality of the blocks
  parameter_fields.h       a visitor over every field with its name (tests)
  command_line_choices.h/.cpp  digests of the tool's choice names
  settings_copies.h        the copies of settings records' fields taken unchanged
                           from the record (from codegen/settings_copies)

With --docs PATH it also writes the key reference (docs/parameters.md) from the
definitions' descriptions and declared ranges, marking each key with the
components whose code reads its field, and lists the parameter sets with their
assignments: --sources names the tree to scan (by default the one holding this
generator), --reads the exceptions to that scan (by default
codegen/parameter_reads), --sets the sets (by default codegen/parameter_sets),
--copies the settings copies, whose fields count as read by the component of the
file that calls them (by default codegen/settings_copies); --docs alone needs
only --definitions.

Every input error stops the build with the file, line and reason.
"""

import argparse
import hashlib
import os
import re
import sys

BLOCKS = [
    # (namespace in the definitions, C++ struct, member of odometry::Parameters)
    ("odometry", "ParametersCore", "core"),
    ("tracker", "ParametersTracker", "tracker"),
    ("slam", "ParametersSlam", "slam"),
]

SCALAR_TYPES = {
    "bool": "bool",
    "int32": "std::int32_t",
    "uint32": "std::uint32_t",
    "float": "float",
    "double": "double",
    "string": "std::string",
}
LIST_TYPES = {
    "list<int32>": "std::vector<std::int32_t>",
    "list<double>": "std::vector<double>",
    "list<string>": "std::vector<std::string>",
}

NAME = r"[A-Za-z][A-Za-z0-9]*"
DEFINITION = re.compile(r"^(?P<type>enum\([^)]*\)|\S+)\s+(?P<ns>\w+)\.(?P<key>" + NAME + r")\s*=\s*(?P<default>.*)$")
DEPRECATED = re.compile(r"^deprecated\s+(?P<ns>\w+)\.(?P<key>" + NAME + r")$")
DEPRECATED_DESCRIPTION = "Accepted with a warning; sets nothing."
ALIAS = re.compile(r"^alias\s+(?P<ns>\w+)\.(?P<key>" + NAME + r")\s*=\s*(?P<target>" + NAME + r")$")
# A declared range after a number's default: "in [0, 1]", "in (0, )"; a square
# bracket keeps the bound, a round one excludes it, an empty side is open.
RANGE = re.compile(r"^(?P<default>.*?)\s+in\s+(?P<open>[\[(])\s*(?P<low>[^,\s]*)\s*,\s*(?P<high>[^\])\s]*)\s*"
                   r"(?P<close>[\])])$")
NUMBER_KINDS = ("int32", "uint32", "float", "double")
ENUM_VALUE = re.compile(r"^[A-Z][A-Z0-9_]*$")
SET_NAME = r"[a-z0-9][a-z0-9-]*"
SET_LINE = re.compile(r"^(?P<name>" + SET_NAME + r"):\s*(?P<body>.*)$")
ALIAS_LINE = re.compile(r"^(?P<name>" + SET_NAME + r")\s*=\s*(?P<target>" + SET_NAME + r")$")
INTEGER = re.compile(r"^[+-]?[0-9]+$")
REAL = re.compile(r"^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$")


class InputError(Exception):
    pass


class Field:
    def __init__(self, block, key, kind, default, value_names=None, description="", default_text="", value_range=None):
        self.block = block  # index into BLOCKS
        self.key = key
        self.kind = kind  # a key of SCALAR_TYPES or LIST_TYPES, or "enum"
        self.default = default  # C++ initialiser text
        self.value_names = value_names or []
        self.description = description  # one line of plain text
        self.default_text = default_text  # the default as the definitions write it
        self.value_range = value_range  # a ValueRange, or None when any value goes

    @property
    def namespace(self):
        return BLOCKS[self.block][0]

    @property
    def member(self):
        return BLOCKS[self.block][2] + "." + self.key

    @property
    def cpp_type(self):
        if self.kind == "enum":
            return "std::int32_t"
        return SCALAR_TYPES.get(self.kind) or LIST_TYPES[self.kind]

    @property
    def value_struct(self):
        return self.key[0].upper() + self.key[1:]


class ValueRange:
    """Bounds of a number field; a bound is (value text, kept) or None when open."""

    def __init__(self, low, high):
        self.low = low
        self.high = high

    def contains(self, value):
        low_ok = self.low is None or (value >= float(self.low[0]) if self.low[1] else value > float(self.low[0]))
        high_ok = self.high is None or (value <= float(self.high[0]) if self.high[1] else value < float(self.high[0]))
        return low_ok and high_ok

    def words(self):
        """What the message and the reference say: "at least 0 and at most 1"."""
        parts = []
        if self.low is not None:
            parts.append(("at least " if self.low[1] else "above ") + self.low[0])
        if self.high is not None:
            parts.append(("at most " if self.high[1] else "below ") + self.high[0])
        return " and ".join(parts)


def parse_range(match):
    bounds = []
    for side, bracket, kept in (("low", "open", "["), ("high", "close", "]")):
        text = match.group(side)
        if not text:
            if match.group(bracket) == kept:
                raise InputError("an open side of a range takes a round bracket")
            bounds.append(None)
            continue
        if not REAL.match(text):
            raise InputError("a range bound is a number: %s" % text)
        bounds.append((text, match.group(bracket) == kept))
    if bounds == [None, None]:
        raise InputError("a range bounds at least one side")
    if bounds[0] and bounds[1] and float(bounds[0][0]) >= float(bounds[1][0]):
        raise InputError("the range's low bound must be below its high bound")
    return ValueRange(*bounds)


class Alias:
    """A second key that sets an earlier field of the same block."""

    def __init__(self, key, field, description):
        self.key = key
        self.field = field
        self.description = description


class Deprecated:
    def __init__(self, block, key, description):
        self.block = block
        self.key = key
        self.description = description


def split_description(line):
    """Splits "DEFINITION # text" at the first "#" outside double quotes
    (texts may hold "#"); returns (definition, text or None)."""
    quoted = False
    for index, ch in enumerate(line):
        if ch == '"':
            quoted = not quoted
        elif ch == "#" and not quoted:
            return line[:index].rstrip(), line[index + 1:].strip()
    return line, None


def check_description(text):
    for ch in text:
        if not 32 <= ord(ch) < 127:
            raise InputError("only printable ASCII is allowed in descriptions")
    # A trailing backslash would splice the next line into the C++ comment.
    if text.endswith("\\"):
        raise InputError("a description may not end with a backslash")
    return text


def strip_comment(line):
    # Only whole-line comments: texts may hold "#".
    line = line.strip()
    return "" if line.startswith("#") else line


def for_each_line(path, handle):
    """Calls handle(line) for every non-comment line; errors get the place."""
    with open(path, encoding="ascii") as stream:
        for number, raw in enumerate(stream, 1):
            line = strip_comment(raw)
            if not line:
                continue
            try:
                handle(line, number)
            except InputError as error:
                raise InputError("%s:%d: %s" % (path, number, error))


def cpp_string(text):
    out = ['"']
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif 32 <= ord(ch) < 127:
            out.append(ch)
        else:
            raise InputError("only printable ASCII is allowed in texts")
    out.append('"')
    return "".join(out)


def parse_quoted(text):
    if len(text) < 2 or text[0] != '"' or text[-1] != '"' or '"' in text[1:-1]:
        raise InputError("a text value must be one double-quoted string: %s" % text)
    return text[1:-1]


def real_literal(text, suffix):
    if not REAL.match(text):
        raise InputError("not a number: %s" % text)
    if not re.search(r"[.eE]", text):
        text += ".0"
    elif text.endswith("."):
        text += "0"
    return text + suffix


def integer_literal(text, unsigned):
    if not INTEGER.match(text):
        raise InputError("not a whole number: %s" % text)
    value = int(text)
    if unsigned and not 0 <= value < 2**32:
        raise InputError("out of the uint32 range: %s" % text)
    if not unsigned and not -(2**31) <= value < 2**31:
        raise InputError("out of the int32 range: %s" % text)
    if not unsigned and value == -(2**31):
        return "(-2147483647 - 1)"
    return str(value) + ("u" if unsigned else "")


def scalar_literal(kind, text):
    """C++ literal of one value written in the definitions' syntax."""
    if kind == "bool":
        if text not in ("true", "false"):
            raise InputError("a flag is true or false, not %s" % text)
        return text
    if kind in ("int32", "uint32"):
        return integer_literal(text, kind == "uint32")
    if kind == "float":
        return real_literal(text, "f")
    if kind == "double":
        return real_literal(text, "")
    if kind == "string":
        return cpp_string(parse_quoted(text))
    raise InputError("unknown type %s" % kind)


def list_literal(kind, text):
    if not (text.startswith("{") and text.endswith("}")):
        raise InputError("a list value is written in braces: %s" % text)
    inner = text[1:-1].strip()
    element = {"list<int32>": "int32", "list<double>": "double", "list<string>": "string"}[kind]
    items = [item.strip() for item in inner.split(",")] if inner else []
    return "{" + ", ".join(scalar_literal(element, item) for item in items) + "}"


def parse_definitions(path):
    """Returns the walk: a list of Field and Deprecated entries."""
    walk = []
    keys = {}
    block = [0]

    def handle(line, number):
        line, description = split_description(line)
        alias = ALIAS.match(line)
        deprecated = DEPRECATED.match(line)
        definition = None if alias else DEFINITION.match(line)
        match = alias or deprecated or definition
        if not match:
            raise InputError("cannot read the line")
        namespaces = [b[0] for b in BLOCKS]
        if match.group("ns") not in namespaces:
            raise InputError("unknown namespace %s" % match.group("ns"))
        index = namespaces.index(match.group("ns"))
        if index < block[0]:
            raise InputError("blocks must follow one another: core, tracker, SLAM")
        block[0] = index
        key = match.group("key")
        if key in keys:
            raise InputError("the key %s was defined on line %d" % (key, keys[key]))
        keys[key] = number
        if alias:
            target = [e for e in walk if isinstance(e, Field) and e.key == alias.group("target")]
            if not target:
                raise InputError("the alias %s names no earlier field %s" % (key, alias.group("target")))
            if target[0].block != index:
                raise InputError("the alias %s and its field %s are in different blocks" % (key, target[0].key))
            if not description:
                raise InputError("the alias %s has no description: end the line with # TEXT" % key)
            walk.append(Alias(key, target[0], check_description(description)))
            return
        if deprecated:
            walk.append(Deprecated(index, key, check_description(description or DEPRECATED_DESCRIPTION)))
            return
        if not description:
            raise InputError("the key %s has no description: end the line with # TEXT" % key)
        check_description(description)
        kind = definition.group("type")
        default = definition.group("default").strip()
        value_range = None
        ranged = RANGE.match(default)
        if ranged and kind in NUMBER_KINDS:
            value_range = parse_range(ranged)
            default = ranged.group("default").strip()
            if not value_range.contains(float(default)):
                raise InputError("the default %s is outside the key's range" % default)
        if kind.startswith("enum("):
            names = [n.strip() for n in kind[5:-1].split(",")]
            for name in names:
                if not ENUM_VALUE.match(name):
                    raise InputError("value names are upper case: %s" % name)
            if len(set(names)) != len(names):
                raise InputError("a value name repeats")
            if default not in names:
                raise InputError("the default %s is not a value name" % default)
            walk.append(Field(index, key, "enum", str(names.index(default)), names, description, default))
        elif kind in SCALAR_TYPES:
            walk.append(Field(index, key, kind, scalar_literal(kind, default), None, description, default,
                              value_range))
        elif kind in LIST_TYPES:
            walk.append(Field(index, key, kind, list_literal(kind, default), None, description, default))
        else:
            raise InputError("unknown type %s" % kind)

    for_each_line(path, handle)
    return walk


def parse_assignments(body, fields_by_key):
    assignments = []
    seen = set()
    for item in body.split():
        if "=" not in item:
            raise InputError("an assignment is KEY=VALUE: %s" % item)
        key, value = item.split("=", 1)
        field = fields_by_key.get(key)
        if field is None:
            raise InputError("no field has the key %s" % key)
        if key in seen:
            raise InputError("%s is assigned twice" % key)
        seen.add(key)
        if field.kind == "enum":
            if value not in field.value_names:
                raise InputError("%s is not a value of %s" % (value, key))
            literal = str(field.value_names.index(value))
        elif field.kind == "string" or field.kind in LIST_TYPES:
            raise InputError("sets assign no texts or lists (%s)" % key)
        else:
            literal = scalar_literal(field.kind, value)
            if field.value_range and not field.value_range.contains(float(value)):
                raise InputError("%s=%s is outside the key's range (%s)" % (key, value, field.value_range.words()))
        assignments.append((field, literal, value))
    if not assignments:
        raise InputError("a set assigns at least one field")
    return assignments


def parse_sets(path, fields_by_key):
    """Returns [(name, index of the assignment group)] and the groups, each a
    list of (Field, C++ value, value as the set writes it)."""
    names = []
    groups = []
    group_of = {}

    def handle(line, number):
        alias = ALIAS_LINE.match(line)
        entry = SET_LINE.match(line)
        if not (alias or entry):
            raise InputError("cannot read the line")
        name = (alias or entry).group("name")
        if name in group_of or name == "none":
            raise InputError("the set name %s is taken" % name)
        if alias:
            target = alias.group("target")
            if target not in group_of:
                raise InputError("%s names no earlier set" % target)
            group_of[name] = group_of[target]
        else:
            group_of[name] = len(groups)
            groups.append(parse_assignments(entry.group("body"), fields_by_key))
        names.append((name, group_of[name]))

    for_each_line(path, handle)
    return names, groups


def read_salt(path):
    with open(path, encoding="ascii") as stream:
        match = re.search(r'PARAMETER_KEY_SALT\[\]\s*=\s*"([^"\\]*)"', stream.read())
    if not match:
        raise InputError("%s: no PARAMETER_KEY_SALT found" % path)
    return match.group(1).encode("ascii")


def digest_literal(salt, name):
    data = hashlib.sha256(salt + name.encode("ascii")).digest()
    return "{{" + ", ".join("0x%02x" % b for b in data) + "}}"


HEADER_NOTE = "// Generated by codegen/generate_parameters.py from codegen/parameter_definitions\n// and codegen/parameter_sets. Do not edit.\n"


def blocks_header(fields):
    out = [HEADER_NOTE, "#ifndef ORVANTA_GENERATED_PARAMETER_BLOCKS_H\n#define ORVANTA_GENERATED_PARAMETER_BLOCKS_H\n\n",
           "#include <cstdint>\n#include <string>\n#include <vector>\n\nnamespace odometry {\n"]
    for index, (_, struct, _) in enumerate(BLOCKS):
        out.append("\nstruct %s {\n" % struct)
        block_fields = [f for f in fields if f.block == index]
        for field in block_fields:
            if field.kind == "enum":
                values = ", ".join("%s = %d" % (n, i) for i, n in enumerate(field.value_names))
                out.append("    // Values of `%s`.\n    struct %s {\n        enum : std::int32_t { %s };\n    };\n"
                           % (field.key, field.value_struct, values))
        for field in block_fields:
            out.append("    // %s\n    %s %s = %s;\n" % (field.description, field.cpp_type, field.key, field.default))
        out.append("};\n\nbool operator==(const %s &a, const %s &b);\n" % (struct, struct))
        out.append("inline bool operator!=(const %s &a, const %s &b) { return !(a == b); }\n" % (struct, struct))
    out.append("\n} // namespace odometry\n\n#endif\n")
    return "".join(out)


READERS = {
    "bool": "readBool",
    "int32": "readInt",
    "uint32": "readUnsigned",
    "float": "readFloat",
    "double": "readDouble",
    "string": "readString",
    "list<int32>": "readIntList",
    "list<double>": "readDoubleList",
    "list<string>": "readStringList",
}


def setter_source(walk, salt):
    fields = [e for e in walk if isinstance(e, (Field, Alias))]
    enum_fields = [f for f in fields if isinstance(f, Field) and f.kind == "enum"]
    out = [HEADER_NOTE, '#include "parameters/parameter_field_readers.h"\n#include "parameters/parameter_key_table.h"\n\n'
           '#include "parameters/parameters.h"\n\n',
           "namespace parameters {\nnamespace {\n\nusing Digest = ParameterParser::Digest;\n\n",
           "// Salted digests of the keys (aliases included), in walk order.\nconstexpr Digest KEYS[%d] = {\n"
           % len(fields)]
    out += ["    %s,\n" % digest_literal(salt, f.key) for f in fields]
    out.append("};\n\n// Salted digests of the enumerated value names, field after field.\n")
    out.append("constexpr Digest VALUE_NAMES[%d] = {\n" % sum(len(f.value_names) for f in enum_fields))
    for field in enum_fields:
        out += ["    %s,\n" % digest_literal(salt, name) for name in field.value_names]
    out.append("};\n\n} // namespace\n\nvoid applyParameterKeys(odometry::Parameters &record, ParameterParser &parser) {\n")
    key_index = 0
    value_index = 0
    for entry in walk:
        if isinstance(entry, Alias):
            # An alias of an enumerated field reads the same value names.
            target = entry.field
            if target.kind == "enum":
                first = sum(len(f.value_names) for f in enum_fields[:enum_fields.index(target)])
                out.append("    readEnum(parser, KEYS[%d], VALUE_NAMES + %d, %d, record.%s);\n"
                           % (key_index, first, len(target.value_names), target.member))
            else:
                out.append("    %s(parser, KEYS[%d], record.%s);\n" % (READERS[target.kind], key_index, target.member))
            key_index += 1
        elif isinstance(entry, Field):
            if entry.kind == "enum":
                out.append("    readEnum(parser, KEYS[%d], VALUE_NAMES + %d, %d, record.%s);\n"
                           % (key_index, value_index, len(entry.value_names), entry.member))
                value_index += len(entry.value_names)
            else:
                out.append("    %s(parser, KEYS[%d], record.%s);\n" % (READERS[entry.kind], key_index, entry.member))
            key_index += 1
        else:
            out.append('    parser.warnDeprecated(%s, "");\n' % cpp_string(entry.key))
    out.append("}\n\nconst Digest *parameterKeysBegin() { return KEYS; }\n")
    out.append("const Digest *parameterKeysEnd() { return KEYS + %d; }\n\n} // namespace parameters\n" % len(fields))
    return "".join(out)


def set_table_source(names, groups, salt):
    out = [HEADER_NOTE, '#include "parameters/parameter_set_table.h"\n\n#include "parameters/parameters.h"\n\n',
           "namespace parameters {\nnamespace {\n\n"]
    for index, assignments in enumerate(groups):
        out.append("void applyGroup%d(odometry::Parameters &record) {\n" % index)
        out += ["    record.%s = %s;\n" % (field.member, literal) for field, literal, _ in assignments]
        out.append("}\n\n")
    out.append("const ParameterSet TABLE[] = {\n")
    out += ["    {%s, applyGroup%d},\n" % (digest_literal(salt, name), group) for name, group in names]
    out.append("};\n\n} // namespace\n\n")
    out.append("const ParameterSet *parameterSetsBegin() { return TABLE; }\n")
    out.append("const ParameterSet *parameterSetsEnd() { return TABLE + sizeof(TABLE) / sizeof(TABLE[0]); }\n\n")
    out.append("} // namespace parameters\n")
    return "".join(out)


def set_names_source(names):
    listed = ", ".join(name for name, _ in names)
    return (HEADER_NOTE + '#include "parameters/parameter_set_table.h"\n\nnamespace parameters {\n\n'
            "const char *parameterSetNames() {\n    return %s;\n}\n\n} // namespace parameters\n" % cpp_string(listed))


def range_bound(bound, low):
    if bound is None:
        return "{%s, false}" % ("-INFINITY" if low else "INFINITY")
    return "{%s, %s}" % (real_literal(bound[0], ""), "true" if bound[1] else "false")


def ranges_source(fields):
    out = [HEADER_NOTE, '#include "parameters/parameter_ranges.h"\n\n#include "parameters/parameters.h"\n\n',
           "#include <cmath>\n\nnamespace parameters {\n\n",
           "void checkDeclaredRanges(const odometry::Parameters &record) {\n"]
    for field in fields:
        if field.value_range is None:
            continue
        out.append('    checkRange("%s.%s", record.%s, ValueRange{%s, %s});\n'
                   % (field.namespace, field.key, field.member, range_bound(field.value_range.low, True),
                      range_bound(field.value_range.high, False)))
    out.append("}\n\n} // namespace parameters\n")
    return "".join(out)


def equality_source(fields):
    out = [HEADER_NOTE, '#include "parameters/parameter_blocks.h"\n\nnamespace odometry {\n']
    for index, (_, struct, _) in enumerate(BLOCKS):
        block_fields = [f for f in fields if f.block == index]
        out.append("\nbool operator==(const %s &a, const %s &b) {\n    return " % (struct, struct))
        out.append("\n        && ".join("a.%s == b.%s" % (f.key, f.key) for f in block_fields))
        out.append(";\n}\n")
    out.append("\n} // namespace odometry\n")
    return "".join(out)


def fields_header(fields):
    out = [HEADER_NOTE, "#ifndef ORVANTA_GENERATED_PARAMETER_FIELDS_H\n#define ORVANTA_GENERATED_PARAMETER_FIELDS_H\n\n",
           "// Every keyed field with its name, for tests and tools that need names;\n",
           "// the library itself keeps only digests.\n\n",
           '#include "parameters/parameters.h"\n\n#include <cstddef>\n\nnamespace parameters {\n\n',
           "struct ParameterFieldInfo {\n    const char *name;          // namespace.key\n",
           "    const char *const *valueNames;  // enumerated fields, else null\n",
           "    std::size_t valueCount;\n};\n\n",
           "// Calls visit(info, a's field, b's field) for each field in declaration order.\n",
           "template <class A, class B, class Visit> void visitParameterFields(A &a, B &b, Visit &&visit) {\n"]
    for field in fields:
        if field.kind == "enum":
            names = ", ".join(cpp_string(n) for n in field.value_names)
            out.append("    {\n        static const char *const names[] = {%s};\n" % names)
            out.append('        visit(ParameterFieldInfo{"%s.%s", names, %d}, a.%s, b.%s);\n    }\n'
                       % (field.namespace, field.key, len(field.value_names), field.member, field.member))
        else:
            out.append('    visit(ParameterFieldInfo{"%s.%s", nullptr, 0}, a.%s, b.%s);\n'
                       % (field.namespace, field.key, field.member, field.member))
    out.append("}\n\n} // namespace parameters\n\n#endif\n")
    return "".join(out)


COPIES_LINE = re.compile(r"^copies\s+(?P<name>[A-Z]\w*)\s+in\s+(?P<path>[\w/.-]+)\s+from\s+(?P<source>\w+)$")
COPY_LINE = re.compile(r"^(?P<target>[A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*)\s*=\s*(?P<key>" + NAME + r")$")
# What a group of copies reads from: the whole record, or one of its blocks.
COPY_SOURCES = {"parameters": ("odometry::Parameters", None)}
COPY_SOURCES.update({member: ("odometry::" + struct, index) for index, (_, struct, member) in enumerate(BLOCKS)})


class CopyGroup:
    """The plain copies of one settings record: (target member, Field) pairs."""

    def __init__(self, name, path, source, number):
        self.name = name  # the record's name; the function is copyNAME
        self.path = path  # the file that calls it, relative to the source tree
        self.source = source  # a key of COPY_SOURCES
        self.number = number
        self.copies = []


def parse_copies(path, fields_by_key):
    """Reads codegen/settings_copies: [CopyGroup] in file order."""
    groups = []
    first_line = {}

    def handle(line, number):
        match = COPIES_LINE.match(line)
        if match:
            name, source = match.group("name"), match.group("source")
            if name in first_line:
                raise InputError("the copies %s were given on line %d" % (name, first_line[name]))
            if source not in COPY_SOURCES:
                raise InputError("copies come from %s, not %s" % (", ".join(sorted(COPY_SOURCES)), source))
            if groups and not groups[-1].copies:
                raise InputError("the copies %s above list no field" % groups[-1].name)
            first_line[name] = number
            groups.append(CopyGroup(name, match.group("path"), source, number))
            return
        match = COPY_LINE.match(line)
        if not match:
            raise InputError("expected copies NAME in PATH from SOURCE, or MEMBER = KEY")
        if not groups:
            raise InputError("a copy needs a copies line above it")
        group, target, key = groups[-1], match.group("target"), match.group("key")
        field = fields_by_key.get(key)
        if field is None:
            raise InputError("no field has the key %s" % key)
        block = COPY_SOURCES[group.source][1]
        if block is not None and field.block != block:
            raise InputError("%s is a field of the %s block, not of %s" % (key, BLOCKS[field.block][2], group.source))
        if target in (t for t, _ in group.copies):
            raise InputError("%s is copied twice" % target)
        group.copies.append((target, field))

    for_each_line(path, handle)
    if groups and not groups[-1].copies:
        raise InputError("%s:%d: the copies %s list no field" % (path, groups[-1].number, groups[-1].name))
    return groups


def copies_header(groups):
    out = ["// Generated by codegen/generate_parameters.py from codegen/settings_copies. Do not edit.\n",
           "#ifndef ORVANTA_GENERATED_SETTINGS_COPIES_H\n#define ORVANTA_GENERATED_SETTINGS_COPIES_H\n\n",
           "// The fields of the components' settings records that are the parameter\n",
           "// record's fields unchanged: one function a record, which converts each as\n",
           "// the plain assignment does. The record's type is the caller's, so that\n",
           "// this floor names none of the floors above it.\n\n",
           '#include "parameters/parameters.h"\n\nnamespace parameters {\n']
    for group in groups:
        struct, block = COPY_SOURCES[group.source]
        out.append("\n// %s\ntemplate <class Settings> void copy%s(Settings &settings, const %s &%s) {\n"
                   % (group.path, group.name, struct, group.source))
        for target, field in group.copies:
            reach = field.key if block is not None else field.member
            out.append("    settings.%s = %s.%s;\n" % (target, group.source, reach))
        out.append("}\n")
    out.append("\n} // namespace parameters\n\n#endif\n")
    return "".join(out)


def copy_reads(groups, root, copies_path):
    """Maps each key to the files whose copies read it. A group whose file does
    not call its function is an error, so the list cannot outlive the code."""
    reads = {}
    for group in groups:
        try:
            with open(os.path.join(root, group.path), encoding="utf-8", errors="replace") as stream:
                code = NOT_CODE.sub(" ", stream.read())
        except OSError:
            code = ""
        if not re.search(r"\bcopy%s\s*\(" % group.name, code):
            raise InputError("%s:%d: %s does not call copy%s: remove the copies or name the file that does"
                             % (copies_path, group.number, group.path, group.name))
        for _, field in group.copies:
            reads.setdefault(field.key, set()).add(group.path)
    return reads


# Folders whose C++ code is scanned for reads of the fields, and the record's own
# folder, left out: it fills and checks the fields, which gives no key an effect.
SOURCE_FOLDERS = ("src", "wrappers")
RECORD_FOLDER = "src/parameters"
SOURCE_SUFFIXES = (".cpp", ".cc", ".h", ".hpp")
# Comments and literal texts, which hold key names without reading them.
NOT_CODE = re.compile(
    r"//[^\n]*|/\*.*?\*/"  # comments
    r'|R"([^(\s"]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"'  # raw and plain texts
    r"|'(?:\\.|[^'\\\n])*'",  # characters
    re.DOTALL)
# A member named after the access: `.name`, `->name` or `Block::name` (a
# pointer to member). Assigned, filled or called members are no reads.
FILLING = r"=(?!=)|\(|\.\s*(?:assign|clear|push_back|emplace_back|resize|insert)\s*\("
MEMBER = re.compile(r"(?:\.|->|::)\s*(?P<name>[A-Za-z_]\w*)\b(?!\s*(?:" + FILLING + "))")
READS_LINE = re.compile(
    r"^(?P<kind>ignore|reader)\s+(?P<place>[\w/.-]+):\s*(?P<keys>" + NAME + r"(?:\s+" + NAME + r")*)$")


def component_of(path):
    """The component a file belongs to: the folder of src/ (src/odometry/... is
    "odometry") or the wrapper (wrappers/oak/... is "wrappers/oak")."""
    parts = path.split("/")
    return parts[1] if parts[0] == "src" else "/".join(parts[:2])


def member_reads(root):
    """Maps each member name read in the scanned code to the files reading it
    (paths relative to root, with "/")."""
    reads = {}
    for folder in SOURCE_FOLDERS:
        for directory, subfolders, names in os.walk(os.path.join(root, folder)):
            subfolders.sort()
            relative = os.path.relpath(directory, root).replace(os.sep, "/")
            if relative == RECORD_FOLDER or relative.startswith(RECORD_FOLDER + "/"):
                continue
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as stream:
                    code = NOT_CODE.sub(" ", stream.read())
                for match in MEMBER.finditer(code):
                    reads.setdefault(match.group("name"), set()).add(relative + "/" + name)
    return reads


def parse_reads(path, fields_by_key):
    """Reads the exceptions to the scan: [(kind, place, [Field], reason, line number)]."""
    entries = []

    def handle(line, number):
        line, reason = split_description(line)
        match = READS_LINE.match(line)
        if not match:
            raise InputError("expected ignore PATH: KEY ... or reader COMPONENT: KEY ..., then # REASON")
        if not reason:
            raise InputError("every exception gives its reason: end the line with # TEXT")
        fields = []
        for key in match.group("keys").split():
            if key not in fields_by_key:
                raise InputError("no field has the key %s" % key)
            fields.append(fields_by_key[key])
        entries.append((match.group("kind"), match.group("place"), fields, reason, number))

    for_each_line(path, handle)
    return entries


def readers_by_key(fields, root, reads_path, copied=None):
    """Maps each key to the sorted components that read its field: the scan's
    findings and the files of the settings copies (copied: key to paths) less
    the ignored places, plus the readers the scan cannot see. An exception that
    no longer changes the result is an error, so the list cannot go stale."""
    found = member_reads(root)
    copied = copied or {}
    files = {f.key: set(found.get(f.key, ())) | copied.get(f.key, set()) for f in fields}
    extra = {f.key: set() for f in fields}
    for kind, place, entry_fields, _, number in parse_reads(reads_path, {f.key: f for f in fields}):
        for field in entry_fields:
            if kind == "ignore":
                ignored = {p for p in files[field.key] if p == place or p.startswith(place.rstrip("/") + "/")}
                if not ignored:
                    raise InputError("%s:%d: nothing in %s reads a member named %s: remove it from the entry"
                                     % (reads_path, number, place, field.key))
                files[field.key] -= ignored
            else:
                if place in {component_of(p) for p in files[field.key]}:
                    raise InputError("%s:%d: the scan already finds %s read by %s: remove it from the entry"
                                     % (reads_path, number, field.key, place))
                extra[field.key].add(place)
    return {key: sorted({component_of(p) for p in paths} | extra[key]) for key, paths in files.items()}


DOCS_INTRO = """\
# Engine parameters

<!-- Generated by codegen/generate_parameters.py --docs from codegen/parameter_definitions. Do not edit. -->

Every setting of the engine is a key of one of the three blocks of
`odometry::Parameters`: core, tracker and SLAM. Keys are given in YAML or JSON
configuration text (`key: value`), or to the command-line tool as `-key=value`.
Lists are written as YAML or JSON lists, and `[]` empties one. Enumerated keys
take one of the value names listed with their type, in any letter case.

`parameterSets` names parameter sets (`codegen/parameter_sets`, listed at the end
of this page) that are applied first, then those named by `extendParameterSets`;
the explicit keys come last and override both. A key that names no field is
rejected; the deprecated keys listed at the end are accepted with a warning and
set nothing. A value outside a key's range ("Refused unless ...") is rejected
with the key's name.

The Status column names the components (folders of `src/`, or wrappers) whose
code reads the key's field. A key that no code reads yet is marked "accepted,
has no effect yet": configurations may set it, and its description tells what
it is meant to do. The generator finds the readers by scanning the code
(`codegen/parameter_reads` lists the exceptions to that scan), and a test keeps
this page in step with the code.
"""


NO_EFFECT = "accepted, has no effect yet"


def markdown_status(readers):
    if not readers:
        return NO_EFFECT
    return "read by: " + ", ".join("`%s`" % name for name in readers)


def markdown_cell(text):
    return text.replace("|", "\\|")


def markdown_type(field):
    if field.kind == "enum":
        return "enum: " + ", ".join("`%s`" % name for name in field.value_names)
    return "`%s`" % field.kind


def markdown_description(field):
    text = markdown_cell(field.description)
    if field.value_range is not None:
        text += " Refused unless %s." % field.value_range.words()
    return text


def markdown_default(field):
    text = field.default_text
    if field.kind in LIST_TYPES:
        # Shown as a configuration would write the list.
        text = "[" + text[1:-1] + "]"
    return "`%s`" % text


SETS_INTRO = """
## Parameter sets

What each set assigns, in table order; a further name assigns what the set it
names does. Sets are applied before the explicit keys, which override them.

"""


def sets_markdown(names, groups):
    out = [SETS_INTRO]
    first_name = {}
    for name, group in names:
        if group in first_name:
            out.append("- `%s`: the same as `%s`\n" % (name, first_name[group]))
            continue
        first_name[group] = name
        values = ", ".join("`%s: %s`" % (field.key, value) for field, _, value in groups[group])
        out.append("- `%s`: %s\n" % (name, values))
    return "".join(out)


def parameters_markdown(walk, readers, sets=None):
    """The key reference; readers maps each key to the components reading it,
    sets is (names, groups) as parse_sets gives them, with the values as the
    sets write them, or None."""
    out = [DOCS_INTRO]
    titles = {"odometry": "Core block (`ParametersCore`)", "tracker": "Tracker block (`ParametersTracker`)",
              "slam": "SLAM block (`ParametersSlam`)"}
    for index, (namespace, _, _) in enumerate(BLOCKS):
        fields = [e for e in walk if isinstance(e, Field) and e.block == index]
        idle = sum(1 for f in fields if not readers[f.key])
        out.append("\n## %s\n\n%d keys; no code reads %d of them yet.\n\n" % (titles[namespace], len(fields), idle))
        out.append("| Key | Type | Default | Description | Status |\n|---|---|---|---|---|\n")
        for field in fields:
            out.append("| `%s` | %s | %s | %s | %s |\n" % (field.key, markdown_type(field), markdown_default(field),
                                                         markdown_description(field),
                                                         markdown_status(readers[field.key])))
    aliases = [e for e in walk if isinstance(e, Alias)]
    if aliases:
        out.append("\n## Alias keys\n\nEach sets the field it names, as that field's own key does.\n\n")
        out.append("| Alias | Field | Type | Description | Status |\n|---|---|---|---|---|\n")
        for alias in aliases:
            out.append("| `%s` | `%s` | %s | %s | %s |\n" % (alias.key, alias.field.key, markdown_type(alias.field),
                                                          markdown_cell(alias.description),
                                                          markdown_status(readers[alias.field.key])))
    deprecated = [e for e in walk if isinstance(e, Deprecated)]
    out.append("\n## Deprecated keys\n\n%s\n\n" % DEPRECATED_DESCRIPTION)
    out.append(", ".join("`%s`" % e.key for e in deprecated) + "\n")
    if sets is not None:
        out.append(sets_markdown(*sets))
    return "".join(out)


CHOICE_LINE = re.compile(r"^(?P<option>" + NAME + r"):\s*(?P<names>.*)$")


def parse_choices(path):
    choices = []

    def handle(line, number):
        match = CHOICE_LINE.match(line)
        names = match.group("names").split() if match else []
        if not names or not all(ENUM_VALUE.match(n) for n in names) or len(set(names)) != len(names):
            raise InputError("expected OPTION: NAME0 NAME1 ... (distinct upper-case names)")
        choices.append((match.group("option"), names))

    for_each_line(path, handle)
    return choices


def choices_header(choices):
    out = [HEADER_NOTE, "#ifndef ORVANTA_GENERATED_COMMAND_LINE_CHOICES_H\n#define ORVANTA_GENERATED_COMMAND_LINE_CHOICES_H\n\n",
           '#include "parameters/parameter_parser.h"\n\nnamespace parameters {\n\n']
    for option, names in choices:
        out.append("// Value names of -%s, by number.\nextern const ParameterParser::Digest %sChoices[%d];\n"
                   % (option, option, len(names)))
    out.append("\n} // namespace parameters\n\n#endif\n")
    return "".join(out)


def choices_source(choices, salt):
    out = [HEADER_NOTE, '#include "parameters/command_line_choices.h"\n\nnamespace parameters {\n']
    for option, names in choices:
        out.append("\nconst ParameterParser::Digest %sChoices[%d] = {\n" % (option, len(names)))
        out += ["    %s,\n" % digest_literal(salt, name) for name in names]
        out.append("};\n")
    out.append("\n} // namespace parameters\n")
    return "".join(out)


def write_if_changed(path, text):
    # Unchanged outputs keep their time stamps, so nothing recompiles.
    if os.path.exists(path):
        with open(path, encoding="ascii") as stream:
            if stream.read() == text:
                return
    with open(path, "w", encoding="ascii") as stream:
        stream.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--definitions", required=True)
    parser.add_argument("--sets", help="the parameter sets (by default codegen/parameter_sets with --docs alone)")
    parser.add_argument("--choices")
    parser.add_argument("--salt-header")
    parser.add_argument("--output", help="folder of the generated C++ code")
    parser.add_argument("--docs", help="path of the generated key reference (markdown)")
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--sources", default=os.path.dirname(here),
                        help="source tree whose src/ and wrappers/ are scanned for reads of the fields (--docs)")
    parser.add_argument("--reads", default=os.path.join(here, "parameter_reads"),
                        help="exceptions to the scan for reads (--docs)")
    parser.add_argument("--copies", default=os.path.join(here, "settings_copies"),
                        help="the settings records' plain copies of fields")
    args = parser.parse_args()
    if not (args.output or args.docs):
        parser.error("give --output, --docs or both")
    if args.output and not (args.sets and args.choices and args.salt_header):
        parser.error("--output needs --sets, --choices and --salt-header")
    try:
        walk = parse_definitions(args.definitions)
        fields = [e for e in walk if isinstance(e, Field)]
        names, groups = parse_sets(args.sets or os.path.join(here, "parameter_sets"), {f.key: f for f in fields})
        copy_groups = parse_copies(args.copies, {f.key: f for f in fields})
        if args.output:
            choices = parse_choices(args.choices)
            salt = read_salt(args.salt_header)
        if args.docs:
            copied = copy_reads(copy_groups, args.sources, args.copies)
            readers = readers_by_key(fields, args.sources, args.reads, copied)
    except (InputError, OSError) as error:
        print("generate_parameters: %s" % error, file=sys.stderr)
        return 1
    if args.docs:
        os.makedirs(os.path.dirname(os.path.abspath(args.docs)), exist_ok=True)
        write_if_changed(args.docs, parameters_markdown(walk, readers, (names, groups)))
    if not args.output:
        return 0
    os.makedirs(args.output, exist_ok=True)
    outputs = {
        "parameter_blocks.h": blocks_header(fields),
        "parameter_setter.cpp": setter_source(walk, salt),
        "parameter_set_table.cpp": set_table_source(names, groups, salt),
        "parameter_set_names.cpp": set_names_source(names),
        "parameter_declared_ranges.cpp": ranges_source(fields),
        "parameter_equality.cpp": equality_source(fields),
        "parameter_fields.h": fields_header(fields),
        "command_line_choices.h": choices_header(choices),
        "command_line_choices.cpp": choices_source(choices, salt),
        "settings_copies.h": copies_header(copy_groups),
    }
    for name, text in outputs.items():
        write_if_changed(os.path.join(args.output, name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
