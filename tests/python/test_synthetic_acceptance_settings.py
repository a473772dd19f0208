"""Settings given to the acceptance runner on the command line: they follow each case's own
settings, so they win, and they change neither the recording a case replays nor the shared
table of cases that later runs read."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))

from synthetic import acceptance  # noqa: E402


def test_settings_follow_the_case_and_leave_recording_and_table_alone():
    cases = acceptance.short_cases()
    name = "stereo-pinhole-sliding-window"
    own = cases[name].config
    arguments = cases[name].generator_arguments()
    changed = acceptance.with_settings(cases[name], ["useAft: false", "vioOptimizerIterations: 3"])
    assert changed.config == own + "useAft: false\nvioOptimizerIterations: 3\n"
    assert changed.generator_arguments() == arguments
    assert cases[name].config == own
    assert acceptance.with_settings(cases[name], []) is cases[name]


def test_a_back_end_variant_replays_its_base_cases_recording_under_its_own_name():
    # A variant rendered on its own would cost a second rendering and compare the back ends on
    # different images.
    cases = acceptance.short_cases()
    for base in acceptance.SLIDING_WINDOW_BASES:
        for suffix in (acceptance.SLIDING_WINDOW_SUFFIX, acceptance.GAUGE_FREE_SUFFIX):
            variant = cases[base + suffix]
            assert variant.name == base + suffix
            assert variant.generator_arguments() == cases[base].generator_arguments()
            assert (variant.ate_percent_limit, variant.tracking_delay_limit) == (
                cases[base].ate_percent_limit, cases[base].tracking_delay_limit)
            assert variant.config.startswith(cases[base].config) and "useAft: true\n" in variant.config
