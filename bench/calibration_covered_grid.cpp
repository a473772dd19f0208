// The camera phase on a printed AprilGrid (black squares at the gap
// crossings) seen by a plain pinhole camera (f = 500 px, 640 x 480) in 40
// rendered views (the test renderer; tilts up to 60 degrees, 0.45 to 0.8 m),
// with two grey patches over parts of the target in every view (a thumb, a
// glare), blurred (Gaussian, sigma 0.6 px) and with noise of 1.5 grey
// levels. The corners come from the tool's detector; the optimiser fits a
// radial-tangential-8 model from the pinhole values 2 % off and no
// distortion, and frame poses near the truth, for at most 70 steps as the
// tool runs it.
//
// Arguments: the seed of the views, patches and noise; hold (1: the
// optimiser holds the coefficients the views cannot fix, as the tool does;
// 0: it never does). Counters: the relative errors of fx and fy, whether it
// converged and in how many steps, the number of parameters it optimised
// (12 = all), k1 and k4 at the end, the corners used, how many of them lie
// under a patch, and the largest and mean distance between a used corner and
// its true position.

#include "calibcore/calibration/calibration_pattern.h"
#include "calibcore/calibration_pattern/target_rendering.h"
#include "calibcore/optimization/poses_optimize.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <random>

namespace bench_calibration_covered_grid {

namespace {

const cv::Size SIZE(640, 480);
constexpr double FOCAL = 500.0;
const char *GRID = R"({"type": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})";

struct CoveredViews {
    std::vector<calibcore::CornerFrameData> frames;
    calibcore::FramePoseMap truePoses; // camera to target
    double worstCornerError = 0.0, meanCornerError = 0.0;
    int corners = 0;
    int hidden = 0; // used corners under a patch
};

CoveredViews renderAndDetect(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    calibcore::CalibrationPattern pattern(GRID);
    const calibtest::TargetDrawing grid = calibtest::aprilGridDrawing(6, 6, 0.05, 0.3, true);
    CoveredViews views;
    for (int v = 0; v < 40; ++v) {
        const double tilt = 1.05 * unit(random), direction = 2.0 * M_PI * unit(random);
        const double roll = 2.0 * M_PI * unit(random), distance = 0.45 + 0.35 * unit(random);
        const Eigen::Vector2d centre(0.1875 + 0.05 * (unit(random) - 0.5), 0.1875 + 0.05 * (unit(random) - 0.5));
        const double tiltX = tilt * std::cos(direction), tiltY = tilt * std::sin(direction);
        const Eigen::Matrix3d H = calibtest::viewHomography(FOCAL, SIZE, centre, distance, tiltX, tiltY, roll);
        std::vector<calibtest::Patch> patches;
        for (int p = 0; p < 2; ++p)
            patches.push_back({Eigen::Vector2d(0.4 * unit(random) - 0.02, 0.4 * unit(random) - 0.02),
                               0.01 + 0.03 * unit(random), 0.01 + 0.03 * unit(random)});
        const cv::Mat image = calibtest::blurredAndNoisy(
            calibtest::render(calibtest::coveredDrawing(grid, patches), H, SIZE), 0.6, 1.5, seed * 1000u + unsigned(v));

        calibcore::DetectedCorners accepted, rejected;
        pattern.makePattern()->detectCorners(calibtest::widened(image), accepted, rejected, 0, 0);
        if (accepted.corners.size() < 9) continue;
        const std::int64_t t = 1'000'000'000LL + 100'000'000LL * v;
        const calibtest::ViewPose pose = calibtest::viewPose(centre, distance, tiltX, tiltY, roll);
        views.truePoses[t] =
            calibcore::SE3d::fromTranslationQuaternion(pose.t_c_t, Eigen::Quaterniond(pose.R_c_t)).inverse();
        calibcore::CornerFrameData frame;
        frame.timestamp_ns = t;
        frame.cam_id = 0;
        frame.corners = accepted.corners;
        frame.corner_ids = accepted.corner_ids;
        for (std::size_t i = 0; i < accepted.corners.size(); ++i) {
            const Eigen::Vector4d &corner = pattern.corners3d[std::size_t(accepted.corner_ids[i])];
            const double error = (accepted.corners[i] - calibtest::project(H, corner)).norm();
            views.worstCornerError = std::max(views.worstCornerError, error);
            views.meanCornerError += error;
            views.hidden += std::any_of(patches.begin(), patches.end(),
                                        [&](const calibtest::Patch &p) { return p.covers(corner.x(), corner.y()); });
        }
        views.corners += int(accepted.corners.size());
        views.frames.push_back(std::move(frame));
    }
    return views;
}

void BM_CoveredPrintedGrid(benchmark::State &state) {
    const unsigned seed = unsigned(state.range(0));
    const bool hold = state.range(1) != 0;
    static std::map<unsigned, CoveredViews> rendered;
    if (!rendered.count(seed)) rendered[seed] = renderAndDetect(seed);
    const CoveredViews &views = rendered[seed];
    calibcore::CalibrationPattern pattern(GRID);

    calibcore::PosesOptimization opt;
    opt.resetCalib(1, {"pinhole-radtan8"});
    Eigen::VectorXd start = Eigen::VectorXd::Zero(12);
    start.head<4>() << 1.02 * FOCAL, 1.02 * FOCAL, 323.0, 237.0;
    calibcore::cameraApplyInc(opt.calib->intrinsics[0].camera, start);
    opt.calib->resolution.emplace_back(SIZE.width, SIZE.height);
    // Holding is off unless asked for.
    opt.dependence_threshold = hold ? 1e-10 : -std::numeric_limits<double>::infinity();
    int k = 0;
    for (const auto &[t, pose] : views.truePoses) {
        const double s = (k++ % 2 ? 1.0 : -1.0);
        opt.poses[t] =
            pose * calibcore::SE3d::fromTranslationQuaternion(
                       s * Eigen::Vector3d(0.005, -0.004, 0.006),
                       Eigen::Quaterniond(Eigen::AngleAxisd(0.01 * s, Eigen::Vector3d(1, 2, 3).normalized())));
    }
    opt.corner_frames = views.frames;
    opt.calib_corner_pos_3d = pattern.corners3d;
    opt.computeStateIndices();
    opt.attachCommonData();
    bool converged = false;
    int steps = 0;
    for (auto _ : state) {
        for (; steps < 70 && !converged; ++steps) {
            double error = 0, reprojection = 0;
            int points = 0;
            converged = opt.optimizeStep(true, true, 4.0, 1e-8, error, points, reprojection, false);
        }
    }
    const Eigen::VectorXd p = calibcore::cameraParams(opt.calib->intrinsics[0]);
    state.counters["fx_rel_pct"] = 100.0 * (p[0] / FOCAL - 1.0);
    state.counters["fy_rel_pct"] = 100.0 * (p[1] / FOCAL - 1.0);
    state.counters["converged"] = converged;
    state.counters["steps"] = steps;
    const int active = opt.calib->intrinsics[0].active_params;
    state.counters["optimised"] = active > 0 ? active : 12;
    state.counters["k1"] = p[4];
    state.counters["k4"] = p[9];
    state.counters["views"] = double(views.frames.size());
    state.counters["corners"] = views.corners;
    state.counters["worst_corner_px"] = views.worstCornerError;
    state.counters["mean_corner_px"] = views.corners ? views.meanCornerError / views.corners : 0.0;
    state.counters["hidden_corners"] = views.hidden;
}

void coveredCases(benchmark::internal::Benchmark *b) {
    b->ArgNames({"seed", "hold"});
    for (int seed = 1; seed <= 5; ++seed)
        for (int hold : {0, 1}) b->Args({seed, hold});
}
BENCHMARK(BM_CoveredPrintedGrid)->Apply(coveredCases)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_calibration_covered_grid
