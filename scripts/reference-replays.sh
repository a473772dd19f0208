#!/usr/bin/env bash
# Prints a short hash of the outputs of five default-key replays (stereo, the
# same stereo walk as mono, mono, Kannala-Brandt stereo rotation, mono figure
# eight from a video file), then of the SLAM modes on the stereo and mono walks
# (SLAM beside the filter with its saved map, the sliding window with its SLAM
# side, the sliding-window set, a dense-reconstruction session with its mesh).
# A change meant to leave these paths alone must leave every hash unchanged:
# run this before and after it and compare.
#
#   bash scripts/reference-replays.sh [BUILD_DIR] [OUT_DIR]
#
# Recordings are generated once into OUT_DIR/recordings (about 230 MB).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-$build/reference-replays}
recordings=$out/recordings
mkdir -p "$recordings"
generate() {
  local name=$1
  shift
  [ -d "$recordings/$name" ] && return
  /usr/bin/python3 tools/synthetic/generate.py --quiet --jobs 2 --seconds 10 "$@" \
    --out "$recordings/$name.partial"
  mv "$recordings/$name.partial" "$recordings/$name"
}
generate walk_stereo --scenario walk --stereo --seed 1
generate walk_mono --scenario walk --seed 2
generate rot_kb4 --scenario rotation --camera-model kannala-brandt4 --stereo --seed 3
generate f8_mono_mkv --scenario figure8 --seed 4 --video mkv
printf 'useStereo: false\n' > "$out/mono.yaml"
replay() {
  local name=$1 recording=$2
  shift 2
  "$build/src/replay/orvanta-replay" "$recordings/$recording" --output "$out/$name.jsonl" "$@" 2>/dev/null
  echo "$name $(sha256sum < "$out/$name.jsonl" | cut -c1-16)"
}
replay walk_stereo walk_stereo
replay walk_stereo_as_mono walk_stereo --config "$out/mono.yaml"
replay walk_mono walk_mono
replay rot_kb4 rot_kb4
replay f8_mono_mkv f8_mono_mkv
printf 'useSlam: true\nmapSavePath: %s/slam_map.bin\n' "$out" > "$out/slam.yaml"
printf 'useStereo: false\nuseSlam: true\n' > "$out/mono_slam.yaml"
printf 'useAft: true\nuseSlam: true\n' > "$out/aft_slam.yaml"
printf 'parameterSets: [sliding-window]\nhuberThreshold: 0.5\nopticalFlowPredictionSource: GYROSCOPE\n' > "$out/window.yaml"
printf 'parameterSets: [dense-reconstruction]\nuseSlam: true\ndepthPointCloud: true\nmeshSavePath: %s/mesh.obj\n' "$out" > "$out/dense.yaml"
replay slam_stereo walk_stereo --config "$out/slam.yaml"
echo "slam_stereo_map $(sha256sum < "$out/slam_map.bin" | cut -c1-16)"
replay slam_mono walk_mono --config "$out/mono_slam.yaml"
replay aft_slam_stereo walk_stereo --config "$out/aft_slam.yaml"
replay window_stereo walk_stereo --config "$out/window.yaml"
replay dense_stereo walk_stereo --config "$out/dense.yaml"
echo "dense_mesh $(sha256sum < "$out/mesh.obj" | cut -c1-16)"
