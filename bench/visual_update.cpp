// One frame of the visual update on a full 20-pose trail, with 50, 100 and
// 200 candidate tracks of a static scene: with the default per-frame limits
// (5 accepted, 10 triangulations) and without limits (every candidate
// triangulated, gated and applied). The reference is the track sampler's
// ordering of the same candidates, the part of the frame that grows with the
// candidate count under the limits. tracks/frame reports the tracks that
// reached the projection step, allocs/frame the heap allocations per frame.
// The filter and the track store are restored between frames (not timed).

#include "odometry/update/visual_update_implementation.h"

#include "odometry/update/visual_update_scene.h"
#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>

namespace bench_visual_update {

namespace {

using update_test::VisualUpdateScene;

std::unique_ptr<VisualUpdateScene> makeScene(int points, bool limits) {
    auto s = std::make_unique<VisualUpdateScene>(points);
    s->scene.pixelNoise = 0.5;
    // All observations each time and no remembered rejections, so that
    // every frame does the same work.
    s->parameters.core.visualUpdateFrameSelection = 1;
    s->parameters.core.visualUpdateRememberFailures = false;
    if (!limits) s->parameters.core.visualUpdateMaxAccepted = s->parameters.core.visualUpdateMaxTracks = 0;
    s->start(s->parameters.core.cameraTrailLength);
    return s;
}

void BM_VisualUpdateFrame(benchmark::State &state) {
    auto s = makeScene(int(state.range(0)), state.range(1) != 0);
    const Eigen::VectorXd x = s->ekf->stateRef();
    const Eigen::MatrixXd p = s->ekf->covarianceCopy();
    long allocations = 0;
    double tracks = 0;
    for (auto _ : state) {
        allocation_counting::start();
        s->frame();
        allocations += allocation_counting::stop();
        tracks += s->result.considered;
        state.PauseTiming();
        s->ekf->setState(x);
        s->ekf->setCovariance(p);
        state.ResumeTiming();
    }
    state.counters["candidates"] = double(s->candidates.size());
    state.counters["tracks/frame"] = tracks / double(state.iterations());
    state.counters["allocs/frame"] = double(allocations) / double(state.iterations());
}

void BM_SamplerOrderReference(benchmark::State &state) {
    auto s = makeScene(int(state.range(0)), true);
    auto sampler = odometry::TrackSampler::build(s->parameters);
    std::mt19937 generator(0);
    std::vector<std::size_t> order;
    for (auto _ : state) {
        order = s->candidates;
        sampler->computeVisualUpdateTrackOrder(*s->ekf, *s->store, s->features, {}, {}, std::nullopt, generator, order);
        benchmark::DoNotOptimize(order.data());
    }
    state.counters["candidates"] = double(s->candidates.size());
}

BENCHMARK(BM_VisualUpdateFrame)
    ->ArgsProduct({{50, 100, 200}, {1, 0}})
    ->ArgNames({"points", "limits"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SamplerOrderReference)->Arg(50)->Arg(100)->Arg(200)->ArgName("points")->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_visual_update
