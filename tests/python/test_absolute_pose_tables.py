"""The committed absolute-pose solver tables are what the generator makes."""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
GENERATOR = ROOT / "tools" / "generate_absolute_pose_tables.py"
TABLES = ROOT / "src" / "tracker" / "consensus" / "absolute_pose_template_tables.cpp"


def test_generated_tables_match_the_committed_file():
    generated = subprocess.run([sys.executable, str(GENERATOR), "--stdout"], check=True,
                               capture_output=True, text=True).stdout
    assert generated == TABLES.read_text(), "run tools/generate_absolute_pose_tables.py and commit the result"
