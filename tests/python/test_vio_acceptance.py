"""The whole engine on short synthetic walks: accuracy against ground truth and time to TRACKING.

Each recording starts with two seconds standing still; the engine runs with default settings.
The 30 s versions of these runs are benchmarks (scripts/bench.sh).
"""

import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(ROOT / "tools"))

from synthetic import acceptance  # noqa: E402


@pytest.mark.parametrize("name", ["stereo-pinhole", "mono-pinhole"])
def test_short_walk_is_tracked_within_its_error_limit(name, tmp_path):
    if not (BUILD / "src" / "replay" / "orvanta-replay").exists():
        pytest.skip(f"orvanta-replay is not built in {BUILD}")
    case = acceptance.short_cases()[name]
    metrics = acceptance.run_case(case, str(BUILD), str(BUILD / "synthetic" / "acceptance"), str(tmp_path))
    print(acceptance.format_line(name, metrics))
    assert metrics["failures"] == []
