#!/usr/bin/env bash
# The main job: installs what is needed, builds, replays a short synthetic
# stereo recording through the engine and scores the estimate against the
# recording's ground truth (ATE/RPE and a trajectory plot).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Only what this job runs: the library, the replay program and the Python
# module; scripts/test.sh builds the tests and benchmarks.
bash scripts/build.sh orvanta orvanta-replay orvanta_native
build_dir=${ORVANTA_BUILD_DIR:-build}
python=/usr/bin/python3

# Generated once; later runs reuse it.
recording=$build_dir/synthetic/walk_stereo
if [ ! -f "$recording/data.jsonl" ]; then
  echo "== generating a synthetic stereo recording in $recording"
  rm -rf "$recording.partial"
  "$python" tools/synthetic/generate.py --scenario walk --seconds 12 --stereo --video png \
    --width 320 --height 240 --out "$recording.partial" --quiet
  mv "$recording.partial" "$recording"
fi

outputs=$build_dir/replay_outputs.jsonl
log=$build_dir/replay.log
echo "== replaying $recording"
# The replay's progress and messages go to the console and to the log; a
# pipeline (not a process substitution) so that the status is the replay's and
# tee has finished before the verdict.
set +e
"$build_dir/src/replay/orvanta-replay" "$recording" --output "$outputs" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "== the replay failed (status $status); see $log"
  exit 1
fi

echo "== accuracy against the ground truth"
plot=$build_dir/replay_trajectory.png
"$python" tools/synthetic/evaluate.py --groundtruth "$recording" --estimate "$outputs" --plot "$plot"
echo "== trajectory plot: $plot"
