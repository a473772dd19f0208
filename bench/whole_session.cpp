// The whole session per frame on recordings like a phone-class device's:
// 40 s synthetic walks at 640x400, 20 Hz frames (stereo or mono), a 200 Hz
// consumer-grade IMU and 1 grey level of pixel noise (the walks of
// bench/python_vio_quality.py, written as PNG folders; made once and kept
// under build/synthetic/whole-session). Every input of data.jsonl goes
// through the public interface in order, with `vioThread: false`,
// `outputThreads: false` and `openCvThreads: 1`, so all of the work runs on
// the calling thread: pin it (taskset -c N) and read the ratios of one run.
// ORVANTA_BENCH_KEYS adds configuration lines (say "visualUpdateAlwaysBatched:
// true"), for measuring what a key would change.
//
// "preloaded" feeds frames decoded before the run; "decoding" reads and
// decodes each PNG with the replay's own reader inside the timed loop (the
// reference: how much decoding adds). The first WARM_UP_FRAMES frames are
// fed untimed. Counters, per frame after warm-up:
// - ms: wall time of every input call; cpu-ms the process CPU time (equal
//   to ms when no other thread works);
// - decode-ms: PNG reading and decoding (decoding runs only);
// - input-ms: the frame input calls without the processing they trigger
//   (copies into pooled images, frame sets);
// - tracking-ms: the duplicate-frame check and tracker control, without
//   outlier rejection; of it pyramids-ms (image pyramids), flow-ms (optical
//   flow) and detect-ms (corner detection); outliers-ms: track RANSAC;
// - vu-ms: the visual update without filter algebra (track selection,
//   triangulation, Jacobians); gate-ms: its chi-squared tests (H P Hᵀ per
//   track); kalman-ms: its measurement updates;
// - predict-ms: IMU propagation; trail-ms: pose-trail augmentation;
// - track-store-ms: the track store's update from the frame; output-ms: the
//   frame's output (pose trail, tracking quality, point cloud);
// - rest-ms: everything else (synchronisation, initialisation);
// - allocs: heap allocations on the calling thread; "allocs STAGE" those
//   made inside a stage and not inside a stage within it ("allocs input":
//   outside every stage).
// The stages come from the engine's own "VIO functions" timing statistics.

#include "orvanta/vio.h"
#include "recorded_walk.h"
#include "util/timing/time_statistics.h"
#include "util/timing/timing_stage.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Replaces malloc: after every system header.
#include "support/allocation_counting.h"

namespace bench_whole_session {

namespace {

using bench_walk::FrameSource;
using bench_walk::Input;
using bench_walk::Recording;
using bench_walk::recording;

constexpr int WARM_UP_FRAMES = 100;

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

double stageSeconds(const char *name) {
    return util::timeStatistics(util::TimingSlot::VIO_FUNCTIONS)->total(name).total;
}

const std::array<const char *, 13> STAGES = {
    "tracking",      "pyramids",    "optical flow", "detection",   "outliers", "visual update", "update gate",
    "kalman update", "propagation", "trail",        "track store", "output",   "back end",
};

// Allocations by the innermost stage that made them (the last entry: made
// outside every stage, by the input calls). Filled by the allocation hook,
// so it neither allocates nor locks.
std::array<long, STAGES.size() + 1> stageAllocations{};

void countStageAllocation() {
    const char *stage = util::currentTimingStage();
    std::size_t i = 0;
    while (i < STAGES.size() && (!stage || std::strcmp(stage, STAGES[i]) != 0)) ++i;
    ++stageAllocations[i];
}

void BM_WholeSession(benchmark::State &state) {
    const bool stereo = state.range(0) != 0;
    const bool consumerImu = state.range(1) != 0;
    const bool preloaded = state.range(2) == 0;
    Recording &r = recording(stereo, preloaded);
    std::string configuration = "vioThread: false\noutputThreads: false\nopenCvThreads: 1\n";
    if (consumerImu) configuration += "parameterSets: [consumer-imu]\n";
    // Keys to try against the defaults in the same run, as YAML lines.
    if (const char *extra = std::getenv("ORVANTA_BENCH_KEYS")) configuration += std::string(extra) + "\n";

    for (auto _ : state) {
        bench_walk::OutputCounts counts;
        auto vio = bench_walk::countingSession(r, configuration, counts);
        FrameSource source(r, preloaded);
        using Clock = std::chrono::steady_clock;
        double wall = 0, decode = 0, input = 0, cpu = 0;
        std::array<double, STAGES.size()> stages{};
        long allocations = 0;
        int frames = 0;
        bool timed = false;
        state.PauseTiming();
        for (const Input &in : r.inputs) {
            if (in.kind == Input::FRAME && frames++ == WARM_UP_FRAMES) {
                state.ResumeTiming();
                timed = true;
                for (std::size_t i = 0; i < STAGES.size(); ++i) stages[i] = -stageSeconds(STAGES[i]);
                cpu = -processSeconds();
                stageAllocations.fill(0);
                allocation_counting::observer = countStageAllocation;
                allocation_counting::start();
            }
            const auto start = Clock::now();
            if (in.kind != Input::FRAME) {
                bench_walk::addImu(*vio, in);
            } else {
                const std::array<cv::Mat, 2> &images = source.next();
                const auto decoded = Clock::now();
                const double backEnd = stageSeconds("back end");
                bench_walk::addFrame(*vio, in, images, stereo);
                if (timed) {
                    decode += std::chrono::duration<double>(decoded - start).count();
                    input += std::chrono::duration<double>(Clock::now() - decoded).count() -
                             (stageSeconds("back end") - backEnd);
                }
            }
            if (timed) wall += std::chrono::duration<double>(Clock::now() - start).count();
        }
        allocations = allocation_counting::stop();
        allocation_counting::observer = nullptr;
        cpu += processSeconds();
        for (std::size_t i = 0; i < STAGES.size(); ++i) stages[i] += stageSeconds(STAGES[i]);
        vio.reset();
        util::clearTimeStatistics();

        const double n = frames - WARM_UP_FRAMES;
        const auto ms = [n](double seconds) { return 1e3 * seconds / n; };
        const auto stage = [&](const char *name) {
            for (std::size_t i = 0; i < STAGES.size(); ++i)
                if (std::string(STAGES[i]) == name) return stages[i];
            return 0.0;
        };
        const double staged = stage("tracking") + stage("visual update") + stage("propagation") + stage("trail") +
                              stage("track store") + stage("output");
        state.counters["ms"] = ms(wall);
        state.counters["cpu-ms"] = ms(cpu);
        state.counters["decode-ms"] = ms(decode);
        state.counters["input-ms"] = ms(input);
        state.counters["tracking-ms"] = ms(stage("tracking") - stage("outliers"));
        state.counters["pyramids-ms"] = ms(stage("pyramids"));
        state.counters["flow-ms"] = ms(stage("optical flow"));
        state.counters["detect-ms"] = ms(stage("detection"));
        state.counters["outliers-ms"] = ms(stage("outliers"));
        state.counters["vu-ms"] = ms(stage("visual update") - stage("update gate") - stage("kalman update"));
        state.counters["gate-ms"] = ms(stage("update gate"));
        state.counters["kalman-ms"] = ms(stage("kalman update"));
        state.counters["predict-ms"] = ms(stage("propagation"));
        state.counters["trail-ms"] = ms(stage("trail"));
        state.counters["rest-ms"] = ms(wall - decode - input - staged);
        state.counters["track-store-ms"] = ms(stage("track store"));
        state.counters["output-ms"] = ms(stage("output"));
        state.counters["allocs"] = double(allocations) / n;
        // Per stage, each without the stages inside it ("back end": the
        // back end outside the named stages; "input": outside the back end).
        for (std::size_t i = 0; i <= STAGES.size(); ++i) {
            const std::string name = i < STAGES.size() ? STAGES[i] : "input";
            if (stageAllocations[i] > 0) state.counters["allocs " + name] = double(stageAllocations[i]) / n;
        }
        state.counters["tracking-outputs"] = counts.tracking;
        state.counters["outputs"] = counts.outputs;
    }
}

BENCHMARK(BM_WholeSession)
    ->ArgNames({"stereo", "consumer_imu", "decoding"})
    ->ArgsProduct({{1, 0}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_whole_session
