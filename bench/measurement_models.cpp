// The iterative inverse-depth measurement model per track, with its exact
// derivatives carried through the iteration, against the same model without
// derivatives and against what the derivatives replace: forward differences
// that rerun the model once per derivative column (7 per observation and the
// time shift). Tracks of 2, 10, 20 and 42 observations (two cameras per trail
// pose; 42 is the longest track of a 20-pose trail). allocs/track counts heap
// allocations per track after the workspace has grown (goal 0).

#include "odometry/update/measurement_model.h"

#include "odometry/update/track_scene.h"
#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <numeric>

namespace bench_measurement_models {

namespace {

using namespace update_test;

struct Track {
    std::unique_ptr<TrackScene> scene;
    odometry::Parameters parameters;
    std::unique_ptr<odometry::MeasurementModelWorkspace> workspace;

    explicit Track(int observations) {
        std::vector<int> stereo(observations / 2);
        std::iota(stereo.begin(), stereo.end(), 0);
        scene = std::make_unique<TrackScene>(true, observations / 2, stereo, 0.002);
        workspace = std::make_unique<odometry::MeasurementModelWorkspace>(parameters.core);
    }
    MeasuredTrack track(bool withDerivatives) const {
        MeasuredTrack t = scene->track();
        t.withDerivatives = withDerivatives;
        t.withTimeShift = withDerivatives;
        return t;
    }
};

void countAllocations(benchmark::State &state, long allocations) {
    state.counters["allocs/track"] = double(allocations) / double(state.iterations());
}

void BM_InverseDepthWithDerivatives(benchmark::State &state) {
    Track t(static_cast<int>(state.range(0)));
    const MeasuredTrack track = t.track(true);
    TriangulatedPoint result;
    if (odometry::triangulateInverseDepthIterative(*t.workspace, track, result) != MeasurementModelStatus::VALID)
        state.SkipWithError("track not triangulated");
    allocation_counting::start();
    for (auto _ : state) {
        benchmark::DoNotOptimize(odometry::triangulateInverseDepthIterative(*t.workspace, track, result));
        benchmark::DoNotOptimize(result.position.data());
    }
    countAllocations(state, allocation_counting::stop());
}

void BM_InverseDepthPointOnly(benchmark::State &state) {
    Track t(static_cast<int>(state.range(0)));
    const MeasuredTrack track = t.track(false);
    TriangulatedPoint result;
    allocation_counting::start();
    for (auto _ : state) {
        benchmark::DoNotOptimize(odometry::triangulateInverseDepthIterative(*t.workspace, track, result));
        benchmark::DoNotOptimize(result.position.data());
    }
    countAllocations(state, allocation_counting::stop());
}

// Reference: the point, then one rerun per derivative column with that
// camera parameter (or the time shift) moved by h.
void BM_InverseDepthForwardDifferenceReference(benchmark::State &state) {
    Track t(static_cast<int>(state.range(0)));
    std::vector<TrailCameraPose> poses = t.scene->poses;
    std::vector<Eigen::Vector2d> viewPoints = t.scene->viewPoints;
    MeasuredTrack track(viewPoints, t.scene->velocities, poses);
    track.observations = t.scene->observations;
    track.withDerivatives = false;
    TriangulatedPoint base, moved;
    Eigen::MatrixXd derivatives(3, 7 * poses.size() + 1);
    const double h = 1e-7;
    for (auto _ : state) {
        odometry::triangulateInverseDepthIterative(*t.workspace, track, base);
        for (std::size_t i = 0; i < poses.size(); ++i) {
            TrailCameraPose &camera = poses[i];
            const TrailCameraPose kept = camera;
            for (int j = 0; j < 7; ++j) {
                if (j < 3) {
                    camera.center(j) += h;
                } else {
                    camera.rotation += h * camera.rotationDerivatives[j - 3];
                    camera.center -= h * camera.rotationDerivatives[j - 3].transpose() * camera.imuToCameraTranslation;
                }
                odometry::triangulateInverseDepthIterative(*t.workspace, track, moved);
                derivatives.col(7 * i + j) = (moved.position - base.position) / h;
                camera = kept;
            }
        }
        for (std::size_t i = 0; i < viewPoints.size(); ++i) viewPoints[i] += h * t.scene->velocities[i];
        odometry::triangulateInverseDepthIterative(*t.workspace, track, moved);
        derivatives.rightCols<1>() = (moved.position - base.position) / h;
        viewPoints = t.scene->viewPoints;
        benchmark::DoNotOptimize(derivatives.data());
    }
}

BENCHMARK(BM_InverseDepthWithDerivatives)->Arg(2)->Arg(10)->Arg(20)->Arg(42)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InverseDepthPointOnly)->Arg(2)->Arg(10)->Arg(20)->Arg(42)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InverseDepthForwardDifferenceReference)->Arg(2)->Arg(10)->Arg(20)->Arg(42)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace bench_measurement_models
