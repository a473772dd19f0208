#!/usr/bin/env bash
# Builds and runs every benchmark program in quick mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build_dir=${ORVANTA_BUILD_DIR:-build}
while read -r bench; do
  [ -n "$bench" ] || continue
  echo "== $bench"
  "$build_dir/bench/$bench" --benchmark_min_time=0.01
done < "$build_dir/benchmarks.txt"

# Accuracy and time to TRACKING on 30 s synthetic walks (stereo and mono,
# pinhole and Kannala-Brandt), generated once into the build folder.
echo "== accuracy on synthetic 30 s walks"
/usr/bin/python3 tools/synthetic/acceptance.py --build "$build_dir" --cases long \
  --json "$build_dir/acceptance_long.json"
