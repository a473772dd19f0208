#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (C++ through CTest,
# Python through pytest). Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each phase's end is logged with the seconds since the start, so that the
# phase that makes a run slow shows in its log.
phase_done() {
  echo "test.sh: $1 done at ${SECONDS} s"
}
bash scripts/install-deps.sh
# The three build trees need about 4 GB; say so plainly rather than let a
# compiler die half-way with "No space left on device".
free_kb=$(df -Pk . | awk 'NR == 2 {print $4}')
if [ "${free_kb:-0}" -lt $((4 * 1024 * 1024)) ]; then
  echo "Orvanta error: only $((free_kb / 1024)) MB free on $(df -P . | awk 'NR == 2 {print $6}'); the test builds need about 4 GB." >&2
  exit 1
fi
/usr/bin/python3 scripts/check-include-direction.py
bash scripts/check-format.sh
# The compilers' heap on transparent huge pages where the kernel gives them
# only on request (Debian's default): about a tenth less CPU per compile at -O3
# and up to a quarter at -O0 (fewer page faults and TLB misses), for every
# tree below. Harmless where the kernel already gives them, or never does.
# Only the builds run with it: the tests keep the allocator as users have it.
compiler_tunables=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1
# Warnings are errors in the test build, so none lands. The benchmarks are
# only compile-checked here: building them costs minutes and runs nothing.
GLIBC_TUNABLES=$compiler_tunables ORVANTA_CMAKE_ARGS="-DORVANTA_WERROR=ON -DORVANTA_BENCHMARKS_CHECK_ONLY=ON ${ORVANTA_CMAKE_ARGS:-}" \
  bash scripts/build.sh
phase_done "main build"
build_dir=${ORVANTA_BUILD_DIR:-build}
# No folder library may need a symbol only a folder above it defines.
/usr/bin/python3 scripts/check-library-links.py "$build_dir"
# Parallel compile jobs of every tree, as scripts/build.sh takes them.
build_jobs=${ORVANTA_BUILD_JOBS:-$(nproc)}
# The threaded test programs once more under ThreadSanitizer, in a build of
# their own (only these targets are built, below).
tsan_dir=${ORVANTA_TSAN_BUILD_DIR:-build-tsan}
declare -A tsan_filters=(
  [orvanta_api_outputs_tests]='CameraCache.GrowthAndSnapshotsMayOverlap:OutputProcessor*:OutputQueue*:*OutputProcessorDeliveryModes*:SessionOutputs.OutputsReachTheCallbackOnTheDeliveryThread'
  [orvanta_api_inputs_tests]='SessionFrameFlow*'
  [orvanta_odometry_control_tests]='*'
  [orvanta_util_tests]='ThreadPool*:BoundedProcessingQueue*'
  [orvanta_replay_tests]='ReplaySession*:QueuedVideoInput*:PreloadedVideoInput*:SlidingWindowSlamSession.*'
  [orvanta_calibcore_state_tests]='CornerDetection.*:CamCalibStateDetection.*'
  [orvanta_api_mapping_tests]='FrameSetWrapper.UndistortedFramesShareOneUndistorterPerCamera:PointCloudWrapper.PackedColoursAreMadeOnceForAllThreads:Mapper.ReleasingImagesOnTheDeliveryThreadRacesWithNothing:Mapper.WaitForFinalOutput*'
  [orvanta_slam_pipeline_tests]='AsyncSlamOnWalk.*'
  [orvanta_odometry_session_tests]='SlamHandler.*'
  [orvanta_aft_exchange_tests]='ChannelAsync.*:BackEndAsync.*'
)
# The test programs that take outside input (parameters, calibration, session
# inputs, frames), the filter and the Python module's tests of outside input
# once more under AddressSanitizer and UndefinedBehaviorSanitizer, then a
# bounded run of every fuzz target. One clang tree serves both (and shows that
# clang builds the project): -O0 without debug information, only these targets.
asan_dir=${ORVANTA_ASAN_BUILD_DIR:-build-asan}
# The long accuracy runs repeat paths the other tests take; at -O0 they would
# cost minutes, so they are left to the main build.
declare -A asan_filters=(
  [orvanta_parameters_tests]='*'
  [orvanta_tracker_camera_tests]='*'
  [orvanta_api_session_tests]='*'
  [orvanta_api_records_tests]='*'
  [orvanta_api_outputs_tests]='CameraCache.*'
  [orvanta_api_inputs_tests]='-FrameInputs.OutputCamerasComeFromTheFramesWhenAsked'
  [orvanta_api_exposure_tests]='*'
  [orvanta_odometry_measurements_tests]='*'
  [orvanta_odometry_filter_tests]='-FilterConsistency.*:CircleTrajectory.*:Propagation.LevelDeviceAtRestStaysAtRest'
  [orvanta_calibcore_calibration_tests]='*'
  [orvanta_replay_tests]='InputJSONL.*:ReplayBuilder.*:ReplaySession.OneThreadAtATimeRunsAReplay'
  [orvanta_slam_map_tests]='*'
  [orvanta_api_mapping_tests]='*'
  # The definition file, the pose estimate's own matrices for the library and
  # the detector's release on a failing step; the rendered scenes cost minutes
  # at -O0.
  [orvanta_slam_landmarks_tests]='AprilTagDefinitionFile.*:AprilTagDefinition.*:AprilTagPoseEstimate.*:AprilTagFamilies.*:AprilTagLandmarks.ConstructionRefusals:AprilTagLandmarks.WithoutAFileATagSizeIsNeeded'
  [orvanta_reconstruction_texture_tests]='*'
)
fuzz_targets=(parameters_yaml parameters_json command_line calibration session replay_jsonl replay_setup)
fuzz_targets+=(calibration_dataset base_calibration apriltag_grid map_file april_tag_definitions)
# The sanitizer trees are configured and built while the main tree's tests
# run: those leave a core idle much of the time (processes waiting on each
# other, the Python tests' long files at the end), and the builds run at the
# lowest priority, so that they take only what the tests leave.
sanitizer_build_log=$(mktemp)
build_sanitizer_trees() {
  set -euo pipefail
  renice -n 19 -p "$BASHPID" > /dev/null
  export GLIBC_TUNABLES=$compiler_tunables
  # -O1 without debug information: about half the compile time of the default
  # build type, and ThreadSanitizer reports stay readable. clang compiles the
  # libraries in two thirds of GCC's time and takes the test programs'
  # precompiled headers. Both sanitizer trees compile their sources in groups of
  # 32, not 8: at low optimisation parsing dominates, and this saves about 30 %.
  # The ThreadSanitizer tree compiles only the code that more than one
  # thread runs or hands over (cmake/OrvantaComponent.cmake says which); the
  # single-threaded rest of the engine comes from the main tree's libraries.
  # The AddressSanitizer tree so takes the parts that hold no outside input
  # and that none of its filtered programs or fuzz targets tests (the window,
  # the solver, the visual update, map building and optimisation, the
  # tracker's consensus, the calibration tool's estimation): about 1,170
  # CPU-s to build it became about 700.
  CC=clang CXX=clang++ cmake -S . -B "$tsan_dir" -G Ninja -DORVANTA_SANITIZE=thread -DORVANTA_BUILD_BENCHMARKS=OFF -DCMAKE_UNITY_BUILD_BATCH_SIZE=32 \
    -DORVANTA_PLAIN_PARTS_FROM="$(cd "$build_dir" && pwd)" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O1" -DCMAKE_CXX_FLAGS_RELEASE="-O1" > /dev/null
  CC=clang CXX=clang++ cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORVANTA_PLAIN_PARTS_FROM="$(cd "$build_dir" && pwd)" \
    -DCMAKE_C_FLAGS_RELEASE="-O0" -DCMAKE_CXX_FLAGS_RELEASE="-O0" \
    -DORVANTA_SANITIZE=address,undefined -DORVANTA_BUILD_FUZZERS=ON -DORVANTA_BUILD_BENCHMARKS=OFF -DCMAKE_UNITY_BUILD_BATCH_SIZE=32 > /dev/null
  # Both trees at once: each alone leaves a core idle while its libraries
  # and programs wait on one another.
  ninja -C "$tsan_dir" -j "$build_jobs" "${!tsan_filters[@]}" &
  local tsan_build=$!
  local status=0
  ninja -C "$asan_dir" -j "$build_jobs" "${!asan_filters[@]}" orvanta_fuzzers orvanta_native orvanta_native_testing || status=$?
  wait "$tsan_build" || status=$?
  return "$status"
}
build_sanitizer_trees > "$sanitizer_build_log" 2>&1 &
sanitizer_build=$!
# A failing test ends the script; the build must not outlive it.
stop_process_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2> /dev/null); do
    stop_process_tree "$child"
  done
  kill "$1" 2> /dev/null || true
}
trap 'stop_process_tree "$sanitizer_build"; rm -f "$sanitizer_build_log"' EXIT

# Rendering the recordings with depth images (CTest's) frees and allocates
# frame-sized arrays all the time: with glibc's default thresholds each is
# mapped afresh and its pages faulted in again, two fifths of the renderer's
# CPU time. Arrays up to 16 MB stay on the heap (which keeps up to 64 MB free)
# for the tests and all they start; the compilers gain nothing from it.
export MALLOC_MMAP_THRESHOLD_=$((16 * 1024 * 1024)) MALLOC_TRIM_THRESHOLD_=$((64 * 1024 * 1024))
# Installing into a prefix and building a program against it with
# find_package(orvanta) are two of the CTest tests.
# Each test program runs as a few GoogleTest shards rather than one process
# per test: the processes' start-up alone would cost minutes.
ORVANTA_TEST_SHARDS=4 ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
phase_done "CTest"
if compgen -G "tests/python/test_*.py" > /dev/null; then
  # One worker per core, each test file on one worker: the files share no
  # generated data that two workers could write at once.
  ORVANTA_BUILD_DIR="$PWD/$build_dir" /usr/bin/python3 -m pytest -q -n "$(nproc)" --dist loadfile tests/python
fi
phase_done "pytest"

if ! wait "$sanitizer_build"; then
  trap - EXIT
  cat "$sanitizer_build_log"
  rm -f "$sanitizer_build_log"
  echo "Orvanta error: building the sanitizer trees failed (above)." >&2
  exit 1
fi
trap - EXIT
cat "$sanitizer_build_log"
rm -f "$sanitizer_build_log"
phase_done "sanitizer trees' build"

# Some sanitized programs are built from only the sources that hold the tests
# their filter picks (tests/CMakeLists.txt lists them): each filter must pick
# the same tests, and at least one, there as in the main build's program.
# The listing's comments (a parameter's bytes) differ from build to build.
list_tests() {
  "$1" --gtest_list_tests --gtest_filter="$2" | sed 's/  *#.*//'
}
check_sanitized_tests() {
  local tree=$1 program=$2 filter=$3 expected
  expected=$(list_tests "$build_dir/tests/$program" "$filter")
  if ! grep -q '^  ' <<< "$expected"; then
    echo "Orvanta error: the filter '$filter' of $program's sanitized run picks no test." >&2
    exit 1
  fi
  if [ "$expected" != "$(list_tests "$tree/tests/$program" "$filter")" ]; then
    echo "Orvanta error: $tree/tests/$program lacks tests that its filter picks in $build_dir; add their sources to its list in tests/CMakeLists.txt." >&2
    exit 1
  fi
}
for program in "${!tsan_filters[@]}"; do
  check_sanitized_tests "$tsan_dir" "$program" "${tsan_filters[$program]}"
done
for program in "${!asan_filters[@]}"; do
  check_sanitized_tests "$asan_dir" "$program" "${asan_filters[$program]}"
done

# The sanitized programs, and the Python tests through the sanitized module,
# run side by side, as many at once as there are compile jobs (at most 4: the
# sanitizers' shadow memory takes a few GB per program): most of them keep one
# core busy, so one after another they would leave the others idle. Each
# one's output goes to a log of its own, shown when it fails.
sanitized_jobs=$((build_jobs < 4 ? build_jobs : 4))
sanitized_logs=$(mktemp -d)
trap 'rm -rf "$sanitized_logs"' EXIT
sanitized_names=()
start_sanitized() {
  local name=$1
  shift
  while [ "$(jobs -rp | wc -l)" -ge "$sanitized_jobs" ]; do
    wait -n || true
  done
  sanitized_names+=("$name")
  (
    status=0
    "$@" > "$sanitized_logs/$name.log" 2>&1 || status=$?
    echo "$status" > "$sanitized_logs/$name.status"
  ) &
}

# Not test_python_mapping.py: its helper module carries a copy of the engine's
# mapping wrappers beside liborvanta's, which the sanitizer reports as a second
# definition; the wrappers themselves run under it in orvanta_api_mapping_tests.
python_asan_tests=(test_python_replay.py test_python_outputs.py test_python_values.py test_calibration_module.py
  test_calibration_hostile_data.py test_configuration_documents.py test_depthai_bindings.py)
# Recording folders (broken ones included), configuration, calibration
# arguments, images and device messages through the sanitized module and
# liborvanta. Debian's python is not instrumented, so the sanitizer runtime is
# preloaded into it (and into the programs the tests start). CPython keeps its
# own objects until the process ends, which LeakSanitizer reports even for an
# empty script: leaks are not checked here. The symbolizer that writes a
# report's stack must not get the runtime too (it then hangs after the
# report), so it is started through a wrapper that drops it.
asan_runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
if [ ! -f "$asan_runtime" ]; then
  echo "Orvanta error: clang's AddressSanitizer runtime libclang_rt.asan-x86_64.so was not found." >&2
  exit 1
fi
python_asan_options="detect_leaks=0:abort_on_error=1"
if symbolizer=$(command -v llvm-symbolizer); then
  mkdir -p "$asan_dir/python-symbolizer"
  printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s "$@"\n' "$symbolizer" > "$asan_dir/python-symbolizer/llvm-symbolizer"
  chmod +x "$asan_dir/python-symbolizer/llvm-symbolizer"
  python_asan_options+=":external_symbolizer_path=$(cd "$asan_dir/python-symbolizer" && pwd)/llvm-symbolizer"
fi
# The longest of these runs, so it starts first.
start_sanitized python-asan env LD_PRELOAD="$asan_runtime" ASAN_OPTIONS="$python_asan_options" \
  ORVANTA_BUILD_DIR="$(cd "$asan_dir" && pwd)" \
  /usr/bin/python3 -m pytest -q "${python_asan_tests[@]/#/tests/python/}"
# The threaded test programs under ThreadSanitizer.
# Programs that read generated recordings take those the main build's CTest
# run made.
recordings_dir="$(cd "$build_dir" && pwd)/tests/synthetic-recordings"
for program in "${!tsan_filters[@]}"; do
  start_sanitized "tsan-$program" env \
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan-suppressions.txt" \
    ORVANTA_SYNTHETIC_RECORDINGS_DIR="$recordings_dir" \
    "$tsan_dir/tests/$program" --gtest_filter="${tsan_filters[$program]}" --gtest_brief=1
done

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for program in "${!asan_filters[@]}"; do
  start_sanitized "asan-$program" "$asan_dir/tests/$program" --gtest_filter="${asan_filters[$program]}" --gtest_brief=1
done
wait
sanitized_failed=0
for name in "${sanitized_names[@]}"; do
  if [ "$(cat "$sanitized_logs/$name.status" 2> /dev/null || echo 1)" != 0 ]; then
    echo "Orvanta error: the sanitized run $name failed:" >&2
    cat "$sanitized_logs/$name.log" >&2
    sanitized_failed=1
  else
    echo "$name: $(tail -n 1 "$sanitized_logs/$name.log")"
  fi
done
rm -rf "$sanitized_logs"
trap - EXIT
if [ "$sanitized_failed" -ne 0 ]; then
  exit 1
fi
phase_done "sanitized runs"
# Each target from its committed seeds, for ORVANTA_FUZZ_SECONDS (20) each, all
# at once (they share the cores); new inputs go to a scratch folder, not into
# the committed corpus.
fuzz_seconds=${ORVANTA_FUZZ_SECONDS:-20}
declare -A fuzz_pids=()
for target in "${fuzz_targets[@]}"; do
  scratch="$asan_dir/fuzz/$target-scratch"
  rm -rf "$scratch" && mkdir -p "$scratch"
  "$asan_dir/fuzz/orvanta_fuzz_$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -dict="fuzz/$target.dict" -artifact_prefix="$asan_dir/fuzz/$target-" \
    "$scratch" "fuzz/corpus/$target" > "$asan_dir/fuzz/$target.log" 2>&1 &
  fuzz_pids[$target]=$!
done
fuzz_failed=0
for target in "${fuzz_targets[@]}"; do
  status=0
  wait "${fuzz_pids[$target]}" || status=$?
  log="$asan_dir/fuzz/$target.log"
  echo "fuzz $target: $(grep -h '^stat::number_of_executed_units' "$log" || echo 'no count')"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    fuzz_failed=$status
  fi
done
phase_done "fuzzing"
exit "$fuzz_failed"
