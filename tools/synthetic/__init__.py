"""Synthetic visual-inertial recordings with exact ground truth, and trajectory evaluation.

Test tooling: `generate.py` writes recording folders that the replay reads, `evaluate.py`
compares the engine's output with the ground truth of such a folder.
"""
