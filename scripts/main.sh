#!/usr/bin/env bash
# The main job: installs what is needed, builds, replays a short synthetic
# stereo recording through the engine and scores the estimate against the
# recording's ground truth (ATE/RPE and a trajectory plot).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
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
set +e
"$build_dir/src/replay/orvanta-replay" "$recording" --output "$outputs" 2> >(tee "$log" >&2)
status=$?
wait $! 2>/dev/null || true # let tee finish before the verdict
set -e
if [ "$status" -ne 0 ]; then
  if grep -q "back end is not available" "$log"; then
    echo "== no odometry: this build has no filter back end yet, so the replay cannot produce"
    echo "   poses and there is no ATE/RPE to report."
  else
    echo "== the replay failed (status $status); see $log"
  fi
  exit 1
fi

echo "== accuracy against the ground truth"
plot=$build_dir/replay_trajectory.png
"$python" tools/synthetic/evaluate.py --groundtruth "$recording" --estimate "$outputs" --plot "$plot"
echo "== trajectory plot: $plot"
