// The marginalisers eliminating the leaving key frame's map points with it
// (the simple one with the map-point option, the full one always): what the
// window keeps afterwards (the prior and its remaining factors) may know less
// about the kept key frames than the whole problem did before (the eliminated
// points' ties to key frames outside the slice are let go), never more. An
// observation both folded into the prior and left in the window would count
// twice, and the window would trust its past too much.

#include "aft/marginalisation/key_frame_factors.h"
#include "aft/marginalisation/key_frame_removal_settings.h"
#include "aft/marginalisation/marginalizers.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/optimization/map_optimizer.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

namespace {

constexpr float MARGINAL_DAMPING = 1e-8f; // the marginalisers' default constant

odometry::Parameters pointPriorParameters(bool mapPoints) {
    odometry::Parameters p = key_frame_factors::parametersWithoutTiltPrior();
    p.slam.marginalPriorMapPoints = mapPoints;
    return p;
}

// The circle motion's four key frames with map points above the first key
// frame (the camera looks along the body's z, about the world's vertical),
// each seen exactly by its listed key frames.
std::unique_ptr<slam::Map> windowWithPoints(const std::vector<std::vector<int>> &observers) {
    std::unique_ptr<slam::Map> map = key_frame_factors::circleWindow();
    key_frame_factors::addNormalizedCamera(*map);
    const util::SE3d &first = map->keyFrame(1, true).pose;
    for (std::size_t i = 0; i < observers.size(); ++i) {
        const int id = 100 + int(i);
        const double a = 1.7 * double(i);
        map->addMapPoint(id).position = first * Eigen::Vector3d(1.2 * std::cos(a), 0.9 * std::sin(a), 3.0 + 0.2 * a);
        for (int k : observers[i]) {
            const Eigen::Vector3d c = map->keyFrame(k, true).pose.inverse() * map->mapPoint(id).position;
            map->addObservation(k, id).measurements.push_back({0, float(c.x() / c.z()), float(c.y() / c.z())});
        }
    }
    return map;
}

// The information the map holds about its first key frames (`kept` of them)
// once the others and every map point two of them see are eliminated.
Eigen::MatrixXd informationOver(slam::Map &map, const std::vector<int> &keyFrames, std::size_t kept) {
    const auto builder = slam::MapSlice::builder();
    builder->reset(map).addFixedCameras();
    for (int id : keyFrames) builder->addKeyFrame(id).addMapPointsOfKeyFrame(id);
    slam::MapSlice slice;
    builder->pruneMapPoints(2).build(slice);
    std::vector<slam::VariableId> keep;
    for (std::size_t i = 0; i < kept; ++i) keep.push_back({slam::VariableId::KEY_FRAME, keyFrames[i]});
    const auto optimizer =
        slam::MapOptimizer::build(pointPriorParameters(false), aft::mapCullingHelpers::OWN_SOLVER_ADAPTER_TYPE);
    solver::MarginalPrior marginal;
    EXPECT_TRUE(
        optimizer->marginalize(map, slice, keep, MARGINAL_DAMPING, marginal, slam::MapOptimizer::KeptPriors::INCLUDED));
    return marginal.matrix;
}

struct Removal {
    int keyFrame, successor, anchor;
};

struct RemovalCase {
    const char *name;
    bool full;
    std::vector<Removal> removals;
    // The full marginaliser lets nothing go when every key frame left is in
    // its first-estimate map: the window then knows exactly what the whole
    // problem did.
    bool keepsEverything;
};

const RemovalCase REMOVAL_CASES[] = {
    {"simple, once", false, {{1, 2, 4}}, false},
    {"simple, twice", false, {{1, 2, 4}, {2, 3, 4}}, false},
    {"full, once", true, {{1, 2, 4}}, true},
    {"full, twice", true, {{1, 2, 4}, {2, 3, 4}}, true},
    {"full, anchor short of the newest", true, {{1, 2, 3}, {2, 3, 3}}, false},
};

TEST(MarginalPriorMapPoints, TheWindowNeverKnowsMoreThanTheWholeProblemDid) {
    // Points of the leaving key frame 1 its successor 2 sees too (so they
    // leave with it), some also seen by the newer key frames; points of 1
    // that 2 does not see; points 1 never saw. Each is seen through one
    // camera, as on mono.
    const std::vector<std::vector<int>> observers = {
        {1, 2}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 4}, {1, 3, 4}, {1, 3}, {2, 3, 4}, {2, 3}, {3, 4},
    };
    for (const RemovalCase &c : REMOVAL_CASES) {
        std::unique_ptr<slam::Map> map = windowWithPoints(observers);
        std::vector<int> left = {2, 3, 4};
        left.erase(left.begin(), left.begin() + std::ptrdiff_t(c.removals.size() - 1));
        std::vector<int> order = left;
        for (const Removal &r : c.removals) order.push_back(r.keyFrame);
        const Eigen::MatrixXd whole = informationOver(*map, order, left.size());

        const odometry::Parameters parameters = pointPriorParameters(true);
        auto simple = aft::mapCullingHelpers::SimpleMarginalizer::build(parameters);
        auto full = aft::mapCullingHelpers::FullMarginalizer::build(parameters);
        for (const Removal &r : c.removals) {
            ASSERT_TRUE(c.full ? full->marginalize(*map, r.keyFrame, r.successor, r.anchor)
                               : simple->marginalize(*map, r.keyFrame, r.successor, r.anchor))
                << c.name;
        }
        ASSERT_TRUE(map->hasDensePrior()) << c.name;
        const Eigen::MatrixXd window = informationOver(*map, left, left.size());
        ASSERT_EQ(window.rows(), whole.rows()) << c.name;

        const double scale = whole.cwiseAbs().maxCoeff();
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> lost(whole - window);
        EXPECT_GT(lost.eigenvalues().minCoeff(), -1e-6 * scale)
            << c.name << ": the window holds more than the whole problem along some direction";
        if (c.keepsEverything) EXPECT_LT(lost.eigenvalues().cwiseAbs().maxCoeff(), 1e-6 * scale) << c.name;
    }
}

} // namespace
