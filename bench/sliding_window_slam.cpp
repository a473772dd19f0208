// The SLAM side of the sliding-window back end at steady state, on a chain of
// key frames along a known circle motion (10 frames a second, pre-integrated
// IMU factors between neighbours, every message bringing the next eight):
// - the SLAM step's latency per message (merge, segment condensing with VIO
//   factor recovery, map-point culling, response), with plain shared key
//   frames and with the dense marginal prior (ms);
// - one VIO-factor recovery over a 13-key-frame segment, with and without the
//   optimisation before it (µs).
// The figures are absolute: no other implementation of these steps exists
// to run beside them.

#include "aft/exchange/slam_to_vio_response.h"
#include "aft/exchange/vio_to_slam_message.h"
#include "aft/imu/factor_merger.h"
#include "aft/marginalisation/vio_factor_recoverer.h"
#include "aft/slamside/slam_side_scenes.h"
#include "aft/slamside/sync_slam_step.h"
#include "odometry/control/control_parts.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;
using namespace slam_side_scenes;

constexpr int FRAMES_PER_MESSAGE = 8;

aft::SlamSideParts engineParts() {
    const odometry::ControlParts control = odometry::ControlParts::standard();
    aft::SlamSideParts parts;
    parts.slam = control.slam;
    parts.slidingWindow = control.slidingWindow;
    parts.removalMethods.buildFactorMerger = [](const odometry::Parameters &parameters) {
        std::shared_ptr<aft::mapCullingHelpers::FactorMerger> merger =
            aft::mapCullingHelpers::FactorMerger::build(parameters);
        return [merger](slam::Map &map, int k, int s, int a) { return merger->merge(map, k, s, a); };
    };
    return parts;
}

// The message of frames first..last of the chain, sharing the newest.
void fillMessage(const slam::Map &chain, int first, int last, aft::VioToSlamMessage &message) {
    auto builder = slam::MapSlice::builder();
    builder->reset(const_cast<slam::Map &>(chain));
    for (int frame = first; frame <= last; ++frame) builder->addKeyFrame(idOfFrame(frame));
    slam::MapSlice slice;
    builder->build(slice);
    slice.copyInto(chain, message.mapForFill());
    key_frame_factors::addNormalizedCamera(*message.map);
    message.sharedVariables.clear();
    message.sharedVariables.insert({slam::VariableId::KEY_FRAME, idOfFrame(last)});
}

void BM_SlamStep(benchmark::State &state) {
    const bool densePrior = state.range(0) != 0;
    const int messages = 40 + int(state.max_iterations);
    std::unique_ptr<slam::Map> chain = circleChain(0, messages * FRAMES_PER_MESSAGE, true);
    odometry::Parameters parameters;
    parameters.slam.fullMarginalization = densePrior;
    std::unique_ptr<aft::SyncSlam> step = aft::buildSyncSlam(parameters, nullptr, engineParts());
    aft::VioToSlamMessage message;
    aft::SlamToVioResponse response;
    int next = 0, failed = 0;
    const auto runOne = [&] {
        fillMessage(*chain, next, next + FRAMES_PER_MESSAGE, message);
        next += FRAMES_PER_MESSAGE;
        const auto t0 = Clock::now();
        step->step(message, response);
        failed += response.failed ? 1 : 0;
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    // Warm-up: the map reaches its steady shape (segments condensed behind).
    for (int k = 0; k < 40; ++k) runOne();
    failed = 0;
    for (auto _ : state) state.SetIterationTime(runOne());
    state.counters["failed_steps"] = failed;
}
BENCHMARK(BM_SlamStep)->Arg(0)->Arg(1)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_RecoverVioFactor(benchmark::State &state) {
    const bool optimizeFirst = state.range(0) != 0;
    std::unique_ptr<slam::Map> chain = circleChain(0, 12, true);
    auto builder = slam::MapSlice::builder();
    builder->reset(*chain).addKeyFrame(idOfFrame(0)).addKeyFrame(idOfFrame(12));
    for (int frame = 11; frame >= 1; --frame) builder->addKeyFrame(idOfFrame(frame));
    slam::MapSlice slice;
    builder->build(slice);
    odometry::Parameters parameters;
    auto recoverer = aft::mapCullingHelpers::VioFactorRecoverer::build(parameters);
    slam::VioFactorPayload factor;
    util::SE3d pose;
    int failed = 0;
    for (auto _ : state) {
        failed += recoverer->recover(*chain, slice, idOfFrame(0), idOfFrame(12), factor, &pose, optimizeFirst) ? 0 : 1;
    }
    state.counters["failed"] = failed;
}
BENCHMARK(BM_RecoverVioFactor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
