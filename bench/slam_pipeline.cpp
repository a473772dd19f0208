// The classic SLAM pipeline's step per key frame with optimiser doubles, on
// maps of 50, 200 and 1,000 key frames grown from the generated stereo walk
// (nothing redundant, so the key-frame decision compares with every older key
// frame), with and without reporting every map point; milliseconds and
// allocations of one step after warm-up. Baseline in the same run: the same
// step on a map of one key frame. The growth over it is what scanning the
// whole map costs. Needs the walk of the test fixture
// (ctest -R SyntheticRecordings).

#include "slam/pipeline/sync_slam_impl.h"

#include "support/allocation_counting.h"
#include "support/slam_optimizer_doubles.h"
#include "support/synthetic_recording.h"

#include <benchmark/benchmark.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace bench_slam_pipeline {

namespace {

struct Walk {
    std::unique_ptr<test::SyntheticRecording> recording;
    std::string error;
    // One pass there and back; each input's trail reaches the frame before.
    std::vector<slam::Slam::Input> inputs;
};

std::size_t frameOfStep(std::size_t step, std::size_t frames) {
    const std::size_t period = 2 * (frames - 1);
    const std::size_t phase = step % period;
    return phase < frames ? phase : period - phase;
}

const Walk &walk() {
    static const Walk loaded = [] {
        Walk w;
        try {
            w.recording = std::make_unique<test::SyntheticRecording>(
                test::readSyntheticRecording(test::generatedRecordingFolder(test::STEREO_WALK_WITH_DEPTH)));
        } catch (const std::exception &error) {
            w.error = error.what();
            return w;
        }
        const std::size_t frames = w.recording->frames.size();
        for (std::size_t step = 0; step < 2 * (frames - 1); ++step) {
            const std::size_t index = frameOfStep(step, frames);
            const std::size_t previous = frameOfStep(step + 2 * (frames - 1) - 1, frames);
            slam::Slam::Input input;
            input.frameSet = w.recording->frames[index].frameSet;
            input.frameNumber = w.recording->frames[index].number;
            std::vector<slam::Slam::Input::PoseTrailEntry> now = test::groundTruthPoseTrail(*w.recording, index, 2);
            const std::vector<slam::Slam::Input::PoseTrailEntry> before =
                test::groundTruthPoseTrail(*w.recording, previous, 1);
            now.resize(1);
            now[0].linkUncertainty.leftCols<3>() = 1e-6 * Eigen::Matrix3d::Identity();
            now[0].linkUncertainty.rightCols<3>() = 1e-6 * Eigen::Matrix3d::Identity();
            now.push_back(before[0]);
            input.poseTrail = now;
            input.cameraMotion = test::groundTruthCameraMotion(*w.recording, index);
            w.inputs.push_back(std::move(input));
        }
        return w;
    }();
    return loaded;
}

void BM_SlamStep(benchmark::State &state) {
    const Walk &w = walk();
    if (!w.recording) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    odometry::Parameters parameters = *w.recording->parameters;
    parameters.slam.redundancyDistance = 0.0f;
    // Map culling would hold the map at 200 key frames.
    parameters.slam.maxKeyFrames = 0;
    parameters.slam.localMapTrackingMinMatches = 0;
    parameters.slam.outputAllMapPoints = state.range(1) != 0;
    test::OptimizerDoubles doubles;
    slam::SyncSlamImpl pipeline(parameters, w.inputs[0], false, nullptr, doubles.parts());
    slam::Slam::Result result;
    std::size_t step = 0;
    for (; step < static_cast<std::size_t>(state.range(0)); ++step) {
        pipeline.step(w.inputs[step % w.inputs.size()], result);
    }
    long allocations = 0;
    for (auto _ : state) {
        allocation_counting::start();
        pipeline.step(w.inputs[step % w.inputs.size()], result);
        allocations = allocation_counting::stop();
        ++step;
    }
    state.counters["allocations_per_step"] = static_cast<double>(allocations);
    state.counters["key_frames"] = static_cast<double>(pipeline.slamMap().keyFrameCount());
    state.counters["map_points"] = static_cast<double>(pipeline.slamMap().mapPointCount());
}
BENCHMARK(BM_SlamStep)
    ->ArgNames({"keyFrames", "reportAllMapPoints"})
    ->ArgsProduct({{1, 50, 200, 1000}, {0, 1}})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_slam_pipeline
