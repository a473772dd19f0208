"""The chi-squared table in the tree is what its generator writes, and agrees
with an independent implementation of the quantile."""

import pathlib
import re
import subprocess
import sys

from scipy.stats import chi2

ROOT = pathlib.Path(__file__).resolve().parents[2]
TABLE = ROOT / "src" / "util" / "tables" / "chi_squared_table.cpp"
GENERATOR = ROOT / "tools" / "generate_chi_squared_table.py"


def table_values():
    return [float(v) for v in re.findall(r"^\s+([0-9.e+-]+), // \d+$", TABLE.read_text(), re.MULTILINE)]


def test_table_is_up_to_date():
    result = subprocess.run([sys.executable, str(GENERATOR), "--check"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_table_agrees_with_scipy():
    values = table_values()
    assert len(values) == 201
    assert values[0] == 0.0
    for dof in range(1, 201):
        expected = chi2.ppf(0.95, dof)
        assert abs(values[dof] - expected) <= 1e-13 * expected, dof
