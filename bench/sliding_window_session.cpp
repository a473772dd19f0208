// The sliding-window back end (`useAft`) against the filter back end, whole
// session per frame on the same recorded walks (bench/recorded_walk.h:
// 640x400, 20 Hz stereo or mono, 200 Hz IMU), in one run. Every input goes
// through the public interface with `vioThread: false`, `outputThreads:
// false` and `openCvThreads: 1`, so all of the work runs on the calling
// thread: pin it (taskset -c N) and read the ratio of the two back ends.
// Frames are decoded before the run; the first WARM_UP_FRAMES frames are fed
// untimed. Counters, per frame after warm-up:
// - ms: wall time of every input call; rtf: recorded seconds per wall second
//   (above 1: faster than real time);
// - allocs: heap allocations on the calling thread;
// - tracking-ms: tracker control; and, for the sliding window, keyframe-ms
//   (key-frame completion with its map points), ba-ms (the window's bundle
//   adjustment), culling-ms (culling with merging and marginalisation) and
//   output-ms (the output conversion), from the engine's own "VIO functions"
//   timing statistics;
// - tracking-outputs, outputs: totals over the run.

#include "orvanta/vio.h"
#include "recorded_walk.h"
#include "util/timing/time_statistics.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

// Replaces malloc: after every system header.
#include "support/allocation_counting.h"

namespace bench_sliding_window_session {

namespace {

constexpr int WARM_UP_FRAMES = 100;

double stageSeconds(const char *name) {
    return util::timeStatistics(util::TimingSlot::VIO_FUNCTIONS)->total(name).total;
}

const std::array<const char *, 5> STAGES = {"tracking", "key frame", "window BA", "window culling", "window output"};

void BM_SessionPerFrame(benchmark::State &state) {
    const bool slidingWindow = state.range(0) != 0;
    const bool stereo = state.range(1) != 0;
    bench_walk::Recording &r = bench_walk::recording(stereo, true);
    std::string configuration = "vioThread: false\noutputThreads: false\nopenCvThreads: 1\n";
    if (slidingWindow) configuration += "useAft: true\n";

    for (auto _ : state) {
        bench_walk::OutputCounts counts;
        auto vio = bench_walk::countingSession(r, configuration, counts);
        bench_walk::FrameSource source(r, true);
        using Clock = std::chrono::steady_clock;
        double wall = 0.0, firstTime = 0.0, lastTime = 0.0;
        std::array<double, STAGES.size()> stages{};
        int frames = 0;
        bool timed = false;
        state.PauseTiming();
        for (const bench_walk::Input &in : r.inputs) {
            if (in.kind == bench_walk::Input::FRAME && frames++ == WARM_UP_FRAMES) {
                state.ResumeTiming();
                timed = true;
                firstTime = in.time;
                for (std::size_t i = 0; i < STAGES.size(); ++i) stages[i] = -stageSeconds(STAGES[i]);
                allocation_counting::start();
            }
            const auto start = Clock::now();
            if (in.kind != bench_walk::Input::FRAME) {
                bench_walk::addImu(*vio, in);
            } else {
                bench_walk::addFrame(*vio, in, source.next(), stereo);
            }
            if (timed) {
                wall += std::chrono::duration<double>(Clock::now() - start).count();
                lastTime = in.time;
            }
        }
        const long allocations = allocation_counting::stop();
        for (std::size_t i = 0; i < STAGES.size(); ++i) stages[i] += stageSeconds(STAGES[i]);
        vio.reset();
        util::clearTimeStatistics();

        const double n = frames - WARM_UP_FRAMES;
        const auto ms = [n](double seconds) { return 1e3 * seconds / n; };
        state.counters["ms"] = ms(wall);
        state.counters["rtf"] = wall > 0.0 ? (lastTime - firstTime) / wall : 0.0;
        state.counters["allocs"] = double(allocations) / n;
        state.counters["tracking-ms"] = ms(stages[0]);
        state.counters["keyframe-ms"] = ms(stages[1]);
        state.counters["ba-ms"] = ms(stages[2]);
        state.counters["culling-ms"] = ms(stages[3]);
        state.counters["output-ms"] = ms(stages[4]);
        state.counters["tracking-outputs"] = counts.tracking;
        state.counters["outputs"] = counts.outputs;
    }
}

BENCHMARK(BM_SessionPerFrame)
    ->ArgNames({"sliding_window", "stereo"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_sliding_window_session
