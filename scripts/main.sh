#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: for now the quick
# pass over every benchmark.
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
