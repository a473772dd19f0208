#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (C++ through CTest,
# Python through pytest). Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build_dir=${ORVANTA_BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
if compgen -G "tests/python/test_*.py" > /dev/null; then
  ORVANTA_BUILD_DIR="$PWD/$build_dir" /usr/bin/python3 -m pytest -q tests/python
fi

# The threaded test programs once more under ThreadSanitizer, in a build of
# their own (only these targets are built).
tsan_dir=${ORVANTA_TSAN_BUILD_DIR:-build-tsan}
declare -A tsan_filters=(
  [session]='OutputProcessor*:OutputQueue*:*OutputProcessorDeliveryModes*:CameraCache.GrowthAndSnapshotsMayOverlap'
  [session_frames]='SessionFrameFlow*'
  [odometry_control]='*'
  [util]='ThreadPool*'
  [session_outputs]='SessionOutputs.OutputsReachTheCallbackOnTheDeliveryThread'
)
tsan_programs=()
for folder in "${!tsan_filters[@]}"; do
  if compgen -G "tests/$folder/*.cpp" > /dev/null; then tsan_programs+=("orvanta_${folder}_tests"); fi
done
if ((${#tsan_programs[@]})); then
  cmake -S . -B "$tsan_dir" -G Ninja -DORVANTA_SANITIZE=thread -DORVANTA_BUILD_BENCHMARKS=OFF > /dev/null
  ninja -C "$tsan_dir" -j 2 "${tsan_programs[@]}"
  for program in "${tsan_programs[@]}"; do
    folder=${program#orvanta_}
    folder=${folder%_tests}
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      "$tsan_dir/tests/$program" --gtest_filter="${tsan_filters[$folder]}" --gtest_brief=1
  done
fi
