// A stereo bundle adjustment with known ground truth solved by both back
// ends through the same problem interface: both reach the same optimum, near
// the truth.

#include "solver/ceres/ceres_problem_adapter.h"
#include "solver/own/bundle_adjustment_scene.h"

#include <gtest/gtest.h>

namespace {

using namespace bundle_adjustment_scene;

// The scene stated to any adapter, the first key frame held constant.
void stateTo(solver::ProblemAdapter &adapter, Scene &s) {
    for (std::size_t k = 0; k < s.positions.size(); ++k)
        adapter.addPoseBlock({s.positions[k].data(), s.orientations[k].data(), k == 0, k == 0});
    for (int c = 0; c < 2; ++c)
        adapter.addCameraBlock(
            {s.cameraPositions[c].data(), s.cameraOrientations[c].data(), nullptr, 0, true, true, true});
    for (Block &p : s.points) adapter.addPointBlock({p.data()});
    for (const Observation &o : s.observations) {
        ResidualBlock::ReprojectionError r;
        r.measurement = {float(o.measurement.x()), float(o.measurement.y())};
        const float w = float(s.pixelWeight);
        r.weight = {w, 0, 0, w};
        r.parameterBlocks = {s.positions[o.frame].data(), s.orientations[o.frame].data(), s.points[o.point].data(),
                             s.cameraPositions[o.camera].data(), s.cameraOrientations[o.camera].data()};
        adapter.addReprojectionError(r);
    }
}

double largestPositionError(const Scene &s) {
    double d = 0;
    for (std::size_t k = 0; k < s.positions.size(); ++k)
        for (int i = 0; i < 3; ++i) d = std::max(d, std::abs(s.positions[k][i] - s.truePositions[k][i]));
    return d;
}

double largestDifference(const Scene &a, const Scene &b) {
    double d = 0;
    for (std::size_t k = 0; k < a.positions.size(); ++k)
        for (int i = 0; i < 3; ++i) d = std::max(d, std::abs(a.positions[k][i] - b.positions[k][i]));
    for (std::size_t k = 0; k < a.points.size(); ++k)
        for (int i = 0; i < 3; ++i) d = std::max(d, std::abs(a.points[k][i] - b.points[k][i]));
    return d;
}

// Without noise the optimum is the truth (up to the float measurements); with
// 0.5 px it is where the noise puts it, the same for both back ends.
TEST(CeresBundleAdjustment, BothBackEndsReachTheSameOptimum) {
    struct Case {
        double pixelNoise, truthTolerance;
    };
    for (const Case &c : {Case{0.0, 1e-4}, Case{0.5, 0.05}}) {
        odometry::Parameters parameters;
        parameters.slam.huberThreshold = 1e6f; // plain least squares
        Scene onCeres = makeScene(10, 200, 5, c.pixelNoise, 0.05, 41);
        Scene onOwn = onCeres;
        auto ceres = solver::ProblemAdapter::build(parameters, 1);
        auto own = solver::ProblemAdapter::build(parameters, 2);
        ASSERT_EQ(ceres.type, 1);
        stateTo(*ceres.adapter, onCeres);
        stateTo(*own.adapter, onOwn);
        EXPECT_GT(largestPositionError(onCeres), 0.02);
        EXPECT_EQ(ceres.adapter->solve(50, 0.0), 0) << c.pixelNoise;
        EXPECT_EQ(own.adapter->solve(50, -1.0), 0) << c.pixelNoise;
        EXPECT_LT(largestPositionError(onCeres), c.truthTolerance) << c.pixelNoise;
        // Each stops at its own tolerances in a flat valley of the cost.
        EXPECT_LT(largestDifference(onCeres, onOwn), 1e-3) << c.pixelNoise;
        // Final costs, each evaluated by its own back end.
        const double costCeres = ceres.adapter->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
        const double costOwn = own.adapter->evaluateJacobian(nullptr, nullptr, nullptr, nullptr);
        // Relative 1e-6, or the floor the float measurements leave without noise.
        EXPECT_NEAR(costCeres, costOwn, 1e-6 * costOwn + 1e-9) << c.pixelNoise;
    }
}

} // namespace
