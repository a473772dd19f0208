#!/usr/bin/python3
"""Generates the constant tables of the least-squares absolute-pose solver.

The solver minimises r(s)^T D r(s) over the Cayley parameters s of the
rotation. This script expands that quartic symbolically in the entries of D
(plain dictionaries of integer factors, no computer-algebra package needed)
and writes src/tracker/consensus/absolute_pose_template_tables.cpp with:

  * absolutePoseGradientCoefficients: the 3 x 20 coefficients of the gradient
    cubics as straight-line sums of entries of D;
  * the position table of the 120 x 120 elimination template (row + 120 *
    column, ascending) and, for each position, which of the 64 coefficients
    (g1[0..19], g2[0..19], g3[0..19], u[0..3]) goes there.

Run it after changing anything here:
    /usr/bin/python3 tools/generate_absolute_pose_tables.py
The unit tests rebuild the output and compare it with the committed file.
"""

import argparse
import itertools
import pathlib
import sys

OUTPUT = pathlib.Path(__file__).resolve().parent.parent / "src" / "tracker" / "consensus" / "absolute_pose_template_tables.cpp"

# Monomials are exponent triples (a, b, c) of s1^a s2^b s3^c.

# Order of the 20 coefficients of each gradient cubic.
GRADIENT_MONOMIALS = [
    (0, 0, 0), (2, 1, 0), (1, 1, 0), (1, 0, 1), (0, 1, 1),
    (0, 2, 1), (0, 3, 0), (1, 0, 2), (1, 0, 0), (0, 0, 1),
    (0, 1, 0), (0, 1, 2), (2, 0, 0), (0, 0, 2), (0, 2, 0),
    (0, 0, 3), (1, 1, 1), (1, 2, 0), (2, 0, 1), (3, 0, 0),
]


def add(a, b):
    return tuple(x + y for x, y in zip(a, b))


def poly_mul(p, q):
    """Product of two polynomials with integer coefficients."""
    out = {}
    for (ma, ca), (mb, cb) in itertools.product(p.items(), q.items()):
        m = add(ma, mb)
        out[m] = out.get(m, 0) + ca * cb
    return {m: c for m, c in out.items() if c != 0}


def rotation_entries():
    """Row-major entries of the unnormalised world-to-camera rotation,
    (1 - s's) I + 2 [s]x + 2 s s^T read column by column."""
    one, s1, s2, s3 = (0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)
    sq = lambda i: tuple(2 if k == i else 0 for k in range(3))
    pair = lambda i, j: tuple(1 if k in (i, j) else 0 for k in range(3))
    return [
        {one: 1, sq(0): 1, sq(1): -1, sq(2): -1},
        {pair(0, 1): 2, s3: 2},
        {pair(0, 2): 2, s2: -2},
        {pair(0, 1): 2, s3: -2},
        {one: 1, sq(0): -1, sq(1): 1, sq(2): -1},
        {pair(1, 2): 2, s1: 2},
        {pair(0, 2): 2, s2: 2},
        {pair(1, 2): 2, s1: -2},
        {one: 1, sq(0): -1, sq(1): -1, sq(2): 1},
    ]


def cost_quartic():
    """J'(s) = sum_ij r_i D(i,j) r_j as {monomial: {(i, j): factor}}."""
    r = rotation_entries()
    out = {}
    for i in range(9):
        for j in range(9):
            for m, c in poly_mul(r[i], r[j]).items():
                terms = out.setdefault(m, {})
                terms[(i, j)] = terms.get((i, j), 0) + c
    return out


def gradient(quartic, k):
    """Derivative by s_{k+1}, same representation."""
    out = {}
    for m, terms in quartic.items():
        if m[k] == 0:
            continue
        dm = tuple(e - 1 if idx == k else e for idx, e in enumerate(m))
        target = out.setdefault(dm, {})
        for ij, c in terms.items():
            target[ij] = target.get(ij, 0) + c * m[k]
    return {m: {ij: c for ij, c in t.items() if c != 0} for m, t in out.items()}


def render_sum(terms):
    """Straight-line C++ for sum of factor * D(i, j), grouped by factor."""
    if not terms:
        return "0.0"
    groups = {}
    for ij, c in sorted(terms.items()):
        groups.setdefault(abs(c), []).append((ij, c > 0))
    parts = []
    for factor in sorted(groups):
        entries = groups[factor]
        inner = ""
        for n, ((i, j), positive) in enumerate(entries):
            sign = ("" if positive else "-") if n == 0 else (" + " if positive else " - ")
            inner += f"{sign}d({i}, {j})"
        parts.append(f"{factor} * ({inner})")
    return " + ".join(parts)


def monomials(max_degree, limits=(None, None, None)):
    out = []
    for a, b, c in itertools.product(range(max_degree + 1), repeat=3):
        if a + b + c > max_degree:
            continue
        if any(lim is not None and e > lim for e, lim in zip((a, b, c), limits)):
            continue
        out.append((a, b, c))
    # Highest degree first, then lexicographically descending.
    out.sort(key=lambda m: (-sum(m), tuple(-e for e in m)))
    return out


def pin(items, item, index):
    """Moves one item to a fixed index. Any order of the eliminated rows and
    columns yields the same reduced matrix; these pins only keep the stored
    table identical from one generation to the next."""
    items = [m for m in items if m != item]
    items.insert(index, item)
    return items


def template_layout():
    basis = [(a, b, c) for a in range(3) for b in range(3) for c in range(3)]  # index 9a + 3b + c
    others = pin([m for m in monomials(7) if max(m) > 2], (0, 0, 3), 10)
    columns = basis + others
    assert len(columns) == 120
    column_of = {m: i for i, m in enumerate(columns)}

    one = (0, 0, 0)
    blocks = [
        (0, pin(monomials(4, (None, 2, 2)), one, 8)),
        (1, pin(monomials(4, (None, None, 2)), one, 29)),
        (2, pin(monomials(4), one, 33)),
    ]
    quartic = cost_quartic()
    gradients = [gradient(quartic, k) for k in range(3)]
    for g in gradients:
        assert set(g) <= set(GRADIENT_MONOMIALS)

    entries = {}  # position -> coefficient source
    # Rows 0..26: the linear form u0 + u1 s1 + u2 s2 + u3 s3 times each basis monomial.
    u_terms = [((0, 0, 0), 60), ((1, 0, 0), 61), ((0, 1, 0), 62), ((0, 0, 1), 63)]
    for row, m in enumerate(basis):
        for mono, source in u_terms:
            entries[row + 120 * column_of[add(m, mono)]] = source
    row = 27
    for k, multipliers in blocks:
        for m in multipliers:
            for index, mono in enumerate(GRADIENT_MONOMIALS):
                entries[row + 120 * column_of[add(m, mono)]] = 20 * k + index
            row += 1
    assert row == 120 and len(entries) == 1968
    return sorted(entries.items()), gradients


def render():
    entries, gradients = template_layout()
    lines = [
        "// Generated by tools/generate_absolute_pose_tables.py; do not edit.",
        "",
        '#include "tracker/consensus/absolute_pose_template_tables.h"',
        "",
        "namespace consensus {",
        "",
        "void absolutePoseGradientCoefficients(const Eigen::Matrix<double, 9, 9> &cost, double g1[20], double g2[20],",
        "                                      double g3[20]) {",
        "    const auto d = [&cost](int i, int j) { return cost(i, j); };",
    ]
    for name, g in zip(("g1", "g2", "g3"), gradients):
        for index, mono in enumerate(GRADIENT_MONOMIALS):
            lines.append(f"    {name}[{index}] = {render_sum(g.get(mono, {}))};")
    lines += ["}", ""]

    def table(decl, values, per_line):
        out = [decl + " = {"]
        for start in range(0, len(values), per_line):
            out.append("    " + ", ".join(str(v) for v in values[start:start + per_line]) + ",")
        out.append("};")
        return out

    lines += table("const std::int32_t ABSOLUTE_POSE_TEMPLATE_POSITIONS[ABSOLUTE_POSE_TEMPLATE_ENTRIES]",
                   [p for p, _ in entries], 12)
    lines.append("")
    lines += table("const std::uint8_t ABSOLUTE_POSE_TEMPLATE_SOURCES[ABSOLUTE_POSE_TEMPLATE_ENTRIES]",
                   [s for _, s in entries], 20)
    lines += ["", "} // namespace consensus", ""]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=pathlib.Path, default=OUTPUT)
    parser.add_argument("--stdout", action="store_true", help="print instead of writing the file")
    args = parser.parse_args()
    text = render()
    if args.stdout:
        sys.stdout.write(text)
    else:
        args.output.write_text(text)


if __name__ == "__main__":
    main()
