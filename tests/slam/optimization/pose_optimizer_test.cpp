// The pose optimiser: when it refuses to solve, which observations it
// removes, what it writes back, on a key frame tracked against exact map
// points.

#include "optimization_fixtures.h"
#include "slam/optimization/pose_optimizer.h"

#include <gtest/gtest.h>

namespace {

using namespace optimizationtest;

odometry::Parameters poseParameters() {
    odometry::Parameters parameters = visualOnlyParameters();
    parameters.slam.useSlidingWindowSolver = true;
    // Half a pixel at a focal length of 500, and a tight robust loss: the
    // outliers, tens of pixels off, barely pull the pose.
    parameters.slam.noisePixelSigma = 0.001f;
    parameters.slam.huberThreshold = 0.05f;
    parameters.slam.mapOptimizerIterations = 30;
    return parameters;
}

// Key frame 1 at the origin and key frame 2 (true position (0.1, 0, 0),
// stored 3 cm off, no previous key frame), seeing `points` map points with
// descriptors exactly (key frame 2 through camera 0 only, so that each
// point is one judged observation); key frame 2's view of the first `outliers` points is
// several pixels off.
struct TrackedKeyFrame {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    const Eigen::Vector3d truePosition{0.1, 0, 0};

    TrackedKeyFrame(int points, int outliers) {
        addStereoCameras(*map, 0.1);
        addKeyFrame(*map, 1, util::SE3d());
        addKeyFrame(*map, 2, poseAt(truePosition, {0, 0, 0}));
        const std::uint8_t descriptor[4] = {1, 2, 3, 4};
        for (int p = 1; p <= points; ++p) {
            map->addMapPoint(p).position = Eigen::Vector3d(1.2 * (p % 5) - 2.4, 0.9 * (p % 4) - 1.35, 1.5 + 0.5 * p);
            map->addDescriptorObservation(p, slam::DescriptorObservationBase{}, descriptor, 4);
            observe(*map, 1, p, {0, 1}, false);
            slam::Observation &o = observe(*map, 2, p, {0}, false);
            // Off in differing directions, so that they agree on no pose.
            if (p <= outliers) {
                for (auto &m : o.measurements) {
                    m.x += p % 2 == 0 ? 0.06f : -0.06f;
                    m.y += p % 3 == 0 ? 0.06f : -0.03f;
                }
            }
        }
        keyFrame().pose = poseAt(truePosition + Eigen::Vector3d(0.02, -0.02, 0.01), {0, 0.005, 0});
    }
    slam::KeyFrame &keyFrame() { return map->keyFrame(2, false); }
};

TEST(PoseOptimizer, NeedsEnoughMapPointsAndInliers) {
    const struct {
        const char *name;
        int points, outliers;
        bool success;
    } cases[] = {
        {"9 map points", 9, 0, false}, {"10 map points", 10, 0, true},       {"9 inliers", 10, 1, false},
        {"10 inliers", 11, 1, true},   {"10 inliers among 12", 12, 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TrackedKeyFrame t(c.points, c.outliers);
        const util::SE3d before = t.keyFrame().pose;
        auto optimizer = slam::PoseOptimizer::build(poseParameters());
        EXPECT_EQ(optimizer->optimize(*t.map, t.keyFrame(), false), c.success);
        if (c.success) {
            EXPECT_LT((t.keyFrame().pose.translation() - t.truePosition).norm(), 1e-3);
        } else {
            EXPECT_EQ(t.keyFrame().pose.translation(), before.translation());
        }
        // Outlier observations go even when the call then fails.
        for (int p = 1; p <= c.points; ++p) {
            EXPECT_EQ(t.map->hasObservation(2, p), p > c.outliers) << p;
            EXPECT_EQ(optimizer->isOutlierMapPoint(p), p <= c.outliers) << p;
            EXPECT_TRUE(t.map->hasObservation(1, p)) << p;
        }
    }
}

TEST(PoseOptimizer, WithoutMapPointsDropsTheVioPriorFromTheCopyOnly) {
    odometry::Parameters parameters = poseParameters();
    parameters.slam.slamWithoutImu = false;
    TrackedKeyFrame t(3, 0);
    // The link says key frame 2 sits at its true place; the odometry's
    // prior, left out, would hold it at the stored place.
    slam::LinkWeights weights{};
    for (int i = 0; i < 3; ++i) weights[i * 4] = weights[9 + i * 4] = 100.0f;
    const util::SE3d truth = poseAt(t.truePosition, {0, 0, 0});
    t.map->setPreviousKeyFrame(2, 1);
    t.map->addOdometryLink(1, 2) = slam::OdometryLink::fromRelativePose(truth.inverse(), weights.data());
    t.keyFrame().odometryPose = t.keyFrame().pose;
    t.map->addKeyFramePrior(2).kind = slam::KeyFramePrior::ODOMETRY_POSE;
    auto optimizer = slam::PoseOptimizer::build(parameters);
    EXPECT_TRUE(optimizer->optimize(*t.map, t.keyFrame(), true));
    EXPECT_LT((t.keyFrame().pose.translation() - t.truePosition).norm(), 1e-3);
    EXPECT_NE(t.map->keyFramePrior(2, slam::KeyFramePrior::ODOMETRY_POSE), nullptr);
    for (int p = 1; p <= 3; ++p) EXPECT_TRUE(t.map->hasObservation(2, p));
}

TEST(PoseOptimizer, AbsolutePriorMovesTheKeyFrameGraph) {
    odometry::Parameters parameters = poseParameters();
    parameters.slam.slamWithoutImu = false;
    parameters.slam.useAbsolutePosePrior = true;
    auto map = slam::Map::build();
    addStereoCameras(*map, 0.1);
    slam::LinkWeights weights{};
    for (int i = 0; i < 3; ++i) weights[i * 4] = weights[9 + i * 4] = 1.0f;
    for (int id = 1; id <= 3; ++id) {
        addKeyFrame(*map, id, poseAt({0.5 * (id - 1), 0, 0}, {0, 0, 0}));
        if (id > 1) {
            map->setPreviousKeyFrame(id, id - 1);
            const util::SE3d relative = map->keyFrame(id, false).pose.inverse() * map->keyFrame(id - 1, false).pose;
            map->addOdometryLink(id - 1, id) = slam::OdometryLink::fromRelativePose(relative, weights.data());
        }
    }
    map->setAbsoluteAligned(true);
    // Key frame 1 held firmly where it is (σ 1 mm); key frame 3 pulled
    // 0.3 m sideways (σ 3 cm), dragging key frame 2 along.
    const auto addPrior = [&](int id, const Eigen::Vector3d &position, double sigma) {
        slam::KeyFramePrior &prior = map->addKeyFramePrior(id);
        prior.kind = slam::KeyFramePrior::ABSOLUTE_POSE;
        prior.position = position;
        prior.hasOrientation = true;
        prior.positionCovariance = sigma * sigma * Eigen::Matrix3d::Identity();
        prior.orientationCovariance = sigma * sigma * Eigen::Matrix3d::Identity();
    };
    addPrior(1, Eigen::Vector3d(0, 0, 0), 1e-3);
    addPrior(3, Eigen::Vector3d(1.0, 0.3, 0), 0.03);
    // Building warns that absolute poses replace the odometry's prior.
    testing::internal::CaptureStderr();
    auto optimizer = slam::PoseOptimizer::build(parameters);
    EXPECT_TRUE(optimizer->optimize(*map, map->keyFrame(3, false), false));
    testing::internal::GetCapturedStderr();
    EXPECT_LT(map->keyFrame(1, false).pose.translation().norm(), 1e-3);
    EXPECT_GT(map->keyFrame(3, false).pose.translation().y(), 0.1);
    EXPECT_GT(map->keyFrame(2, false).pose.translation().y(), 0.01);
}

} // namespace
