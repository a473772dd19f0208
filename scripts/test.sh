#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (C++ through CTest,
# Python through pytest). Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
/usr/bin/python3 scripts/check-include-direction.py
bash scripts/check-format.sh
# Warnings are errors in the test build, so none lands.
ORVANTA_CMAKE_ARGS="-DORVANTA_WERROR=ON ${ORVANTA_CMAKE_ARGS:-}" bash scripts/build.sh
build_dir=${ORVANTA_BUILD_DIR:-build}
# Installing into a prefix and building a program against it with
# find_package(orvanta) are two of the CTest tests.
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
if compgen -G "tests/python/test_*.py" > /dev/null; then
  ORVANTA_BUILD_DIR="$PWD/$build_dir" /usr/bin/python3 -m pytest -q tests/python
fi

# The threaded test programs once more under ThreadSanitizer, in a build of
# their own (only these targets are built).
tsan_dir=${ORVANTA_TSAN_BUILD_DIR:-build-tsan}
declare -A tsan_filters=(
  [orvanta_api_session_tests]='CameraCache.GrowthAndSnapshotsMayOverlap'
  [orvanta_api_outputs_tests]='OutputProcessor*:OutputQueue*:*OutputProcessorDeliveryModes*:SessionOutputs.OutputsReachTheCallbackOnTheDeliveryThread'
  [orvanta_api_inputs_tests]='SessionFrameFlow*'
  [orvanta_odometry_control_tests]='*'
  [orvanta_util_tests]='ThreadPool*'
)
cmake -S . -B "$tsan_dir" -G Ninja -DORVANTA_SANITIZE=thread -DORVANTA_BUILD_BENCHMARKS=OFF > /dev/null
ninja -C "$tsan_dir" -j 2 "${!tsan_filters[@]}"
for program in "${!tsan_filters[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    "$tsan_dir/tests/$program" --gtest_filter="${tsan_filters[$program]}" --gtest_brief=1
done
