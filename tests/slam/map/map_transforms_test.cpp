#include "slam/map/map_transforms.h"

#include "slam/map/map.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <memory>

namespace {

util::SE3d rigidMove(const Eigen::Vector3d &position, double angle, const Eigen::Vector3d &axis) {
    return util::SE3d::fromTranslationQuaternion(position,
                                                 Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

double toDegrees(double radians) { return radians * 180.0 / M_PI; }

double angleBetween(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b) {
    return toDegrees(a.angularDistance(b));
}

// Three key frames (with odometry poses equal to their map poses unless a
// test changes them), a velocity block, two points, a kind-1 prior, a
// landmark with an observation, an odometry link and a loop closure.
std::unique_ptr<slam::Map> sampleMap() {
    auto map = slam::Map::build();
    const util::SE3d poses[3] = {rigidMove({0, 0, 0}, 0.3, {0, 0, 1}), rigidMove({1, 0.5, 0.2}, -0.4, {1, 2, 3}),
                                 rigidMove({2, -1, 0.1}, 1.1, {0, 1, 0})};
    for (int i = 0; i < 3; ++i) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(i + 1);
        keyFrame.pose = poses[i];
        keyFrame.odometryPose = poses[i];
        if (i > 0) map->setPreviousKeyFrame(i + 1, i);
    }
    slam::SpeedAndBias &speedAndBias = map->addSpeedAndBias(2);
    speedAndBias.velocity = {1.0, 0.0, 0.0};
    speedAndBias.gyroscopeBias = {0.01, 0.02, 0.03};
    speedAndBias.accelerometerBias = {0.1, 0.2, 0.3};
    map->addMapPoint(10).position = {1.0, 2.0, 3.0};
    map->addMapPoint(11).position = {-4.0, 0.5, 2.0};
    map->addObservation(1, 10);
    map->addObservation(2, 11);
    slam::KeyFramePrior &prior = map->addKeyFramePrior(1);
    prior.kind = slam::KeyFramePrior::ABSOLUTE_POSE;
    prior.position = {5.0, 6.0, 7.0};
    prior.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()));
    slam::Landmark &landmark = map->addLandmark(7);
    landmark.pose = rigidMove({3, 3, 3}, 0.5, {0, 0, 1});
    landmark.corners = {Eigen::Vector3d(3, 3, 3)};
    map->addLandmarkObservation(2, 7, 0).pose = rigidMove({0, 0, 1}, 0.1, {1, 0, 0});
    map->addOdometryLink(1, 2).relativePose = rigidMove({0.1, 0.2, 0.3}, 0.2, {0, 0, 1});
    map->addLoopClosure(3, 1).relativePose = rigidMove({0.4, 0.0, 0.0}, 0.3, {1, 0, 0});
    return map;
}

void expectSameTransform(const util::SE3d &actual, const util::SE3d &expected, double tolerance) {
    EXPECT_TRUE(actual.translation().isApprox(expected.translation(), tolerance) ||
                (actual.translation() - expected.translation()).norm() < tolerance)
        << actual.translation().transpose() << " vs " << expected.translation().transpose();
    EXPECT_LT(angleBetween(actual.rotation(), expected.rotation()), 1e-7);
}

TEST(MapTransforms, IdentityLeavesEveryValueBitForBit) {
    auto map = sampleMap();
    auto reference = sampleMap();
    slam::transformMap(*map, util::SE3d());
    for (const slam::KeyFrame &keyFrame : reference->keyFrames()) {
        const slam::KeyFrame &moved = map->keyFrame(keyFrame.id, false);
        EXPECT_EQ(moved.pose.translation(), keyFrame.pose.translation());
        EXPECT_EQ(moved.pose.rotation().coeffs(), keyFrame.pose.rotation().coeffs());
    }
    EXPECT_EQ(map->speedAndBias(2).velocity, reference->speedAndBias(2).velocity);
    for (const slam::MapPoint &point : reference->mapPoints()) {
        EXPECT_EQ(map->mapPoint(point.id).position, point.position);
    }
}

TEST(MapTransforms, KnownTransformMovesMapPosesVelocitiesAndPointsOnly) {
    auto map = sampleMap();
    auto reference = sampleMap();
    // A quarter turn about z and a shift: (x, y, z) -> (-y + 1, x + 2, z + 3).
    const util::SE3d transform = rigidMove({1.0, 2.0, 3.0}, M_PI / 2, {0, 0, 1});
    slam::transformMap(*map, transform);

    // Worked by hand from the rule above.
    EXPECT_TRUE(map->mapPoint(10).position.isApprox(Eigen::Vector3d(-1.0, 3.0, 6.0), 1e-12));
    EXPECT_TRUE(map->mapPoint(11).position.isApprox(Eigen::Vector3d(0.5, -2.0, 5.0), 1e-12));
    EXPECT_TRUE(map->keyFrame(2, false).pose.translation().isApprox(Eigen::Vector3d(0.5, 3.0, 3.2), 1e-12));
    EXPECT_TRUE(map->speedAndBias(2).velocity.isApprox(Eigen::Vector3d(0.0, 1.0, 0.0), 1e-12));
    EXPECT_EQ(map->speedAndBias(2).gyroscopeBias, reference->speedAndBias(2).gyroscopeBias);
    EXPECT_EQ(map->speedAndBias(2).accelerometerBias, reference->speedAndBias(2).accelerometerBias);
    // The key frame's orientation turned by the quarter turn: its x axis
    // (rotated by 0.3 rad about z) now points 0.3 rad past y.
    const Eigen::Vector3d xAxis = map->keyFrame(1, false).pose.rotationMatrix().col(0);
    EXPECT_TRUE(xAxis.isApprox(Eigen::Vector3d(-std::sin(0.3), std::cos(0.3), 0.0), 1e-12));
    for (const slam::KeyFrame &keyFrame : reference->keyFrames()) {
        expectSameTransform(map->keyFrame(keyFrame.id, false).pose, transform * keyFrame.pose, 1e-12);
        // The odometry's own record of the pose is not the map's to move.
        EXPECT_EQ(map->keyFrame(keyFrame.id, false).odometryPose.translation(), keyFrame.odometryPose.translation());
    }

    // Priors, links, loop closures and landmarks keep their values.
    EXPECT_EQ(map->keyFramePriors(1).front().position, Eigen::Vector3d(5.0, 6.0, 7.0));
    EXPECT_EQ(map->keyFramePriors(1).front().orientation.coeffs(),
              reference->keyFramePriors(1).front().orientation.coeffs());
    EXPECT_EQ(map->odometryLink(1, 2).relativePose.translation(),
              reference->odometryLink(1, 2).relativePose.translation());
    EXPECT_EQ(map->loopClosure(3, 1).relativePose.translation(),
              reference->loopClosure(3, 1).relativePose.translation());
    EXPECT_EQ(map->landmark(7).pose.translation(), reference->landmark(7).pose.translation());
    EXPECT_EQ(map->landmark(7).corners.front(), reference->landmark(7).corners.front());
    EXPECT_EQ(map->landmarkObservation(2, 7, 0).pose.translation(),
              reference->landmarkObservation(2, 7, 0).pose.translation());
}

TEST(MapTransforms, RealignRefusesAnEmptyMap) {
    auto map = slam::Map::build();
    EXPECT_FALSE(slam::realignMap(*map, true, 0.0));
    EXPECT_FALSE(slam::realignMap(*map, false, 0.0));
}

// Map poses rotated away from the odometry poses by `tiltDegrees` about x
// (a roll error that both ways of realigning see).
std::unique_ptr<slam::Map> tiltedMap(double tiltDegrees) {
    auto map = sampleMap();
    slam::transformMap(*map, rigidMove(Eigen::Vector3d::Zero(), tiltDegrees * M_PI / 180.0, {1, 0, 0}));
    return map;
}

struct RealignCase {
    bool useNewestKeyFrame;
    double tiltDegrees;
    double thresholdDegrees;
    bool applied;
};

class RealignThreshold : public ::testing::TestWithParam<RealignCase> {};

TEST_P(RealignThreshold, AppliesOnlyCorrectionsOfAtLeastTheThreshold) {
    const RealignCase c = GetParam();
    auto map = tiltedMap(c.tiltDegrees);
    auto before = tiltedMap(c.tiltDegrees);
    EXPECT_EQ(slam::realignMap(*map, c.useNewestKeyFrame, c.thresholdDegrees), c.applied);
    for (const slam::KeyFrame &keyFrame : map->keyFrames()) {
        const slam::KeyFrame &original = before->keyFrame(keyFrame.id, false);
        if (c.applied) {
            // The correction undoes the tilt: map and odometry agree again.
            EXPECT_LT(angleBetween(keyFrame.pose.rotation(), keyFrame.odometryPose.rotation()), 1e-6);
        } else {
            EXPECT_EQ(keyFrame.pose.rotation().coeffs(), original.pose.rotation().coeffs());
            EXPECT_EQ(keyFrame.pose.translation(), original.pose.translation());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(MapTransforms, RealignThreshold,
                         ::testing::Values(
                             // Threshold 0: any correction, however small.
                             RealignCase{true, 0.5, 0.0, true}, RealignCase{false, 0.5, 0.0, true},
                             RealignCase{true, 30.0, 0.0, true}, RealignCase{false, 170.0, 0.0, true},
                             // Threshold 5: at and above 5 degrees only.
                             RealignCase{true, 4.9, 5.0, false}, RealignCase{false, 4.9, 5.0, false},
                             RealignCase{true, 5.01, 5.0, true}, RealignCase{false, 5.01, 5.0, true},
                             RealignCase{true, 20.0, 5.0, true}, RealignCase{false, 20.0, 5.0, true}));

TEST(MapTransforms, RealignFindsTheIdentityWhenOrientationsAgree) {
    for (bool useNewest : {true, false}) {
        SCOPED_TRACE(useNewest);
        auto map = sampleMap();
        auto reference = sampleMap();
        // Angle 0: applied (as the identity) with threshold 0 only.
        EXPECT_FALSE(slam::realignMap(*map, useNewest, 1e-3));
        EXPECT_TRUE(slam::realignMap(*map, useNewest, 0.0));
        for (const slam::KeyFrame &keyFrame : reference->keyFrames()) {
            expectSameTransform(map->keyFrame(keyFrame.id, false).pose, keyFrame.pose, 1e-12);
        }
        EXPECT_TRUE(map->mapPoint(11).position.isApprox(reference->mapPoint(11).position, 1e-12));
    }
}

TEST(MapTransforms, GravityRealignIgnoresHeadingWhileNewestRealignTakesIt) {
    // A heading error (about the vertical) leaves every down direction as it
    // is: only the newest-key-frame realignment corrects it.
    auto map = sampleMap();
    slam::transformMap(*map, rigidMove(Eigen::Vector3d::Zero(), 0.5, {0, 0, 1}));
    EXPECT_FALSE(slam::realignMap(*map, false, 1e-3));
    EXPECT_TRUE(slam::realignMap(*map, true, 1e-3));
    for (const slam::KeyFrame &keyFrame : map->keyFrames()) {
        EXPECT_LT(angleBetween(keyFrame.pose.rotation(), keyFrame.odometryPose.rotation()), 1e-6);
    }
}

TEST(MapTransforms, GravityRealignTurnsARollAndPitchErrorBackAroundThePoints) {
    // One key frame only, map orientation tilted by 40 degrees about y: the
    // correction is the inverse tilt and moves a point with it.
    auto map = slam::Map::build();
    slam::KeyFrame &keyFrame = map->addKeyFrame(1);
    const util::SE3d tilt = rigidMove(Eigen::Vector3d::Zero(), 40.0 * M_PI / 180.0, {0, 1, 0});
    keyFrame.odometryPose = rigidMove({1, 2, 3}, 0.7, {0, 0, 1});
    keyFrame.pose = tilt * keyFrame.odometryPose;
    map->addMapPoint(1).position = tilt * Eigen::Vector3d(4.0, 5.0, 6.0);
    map->addObservation(1, 1);
    ASSERT_TRUE(slam::realignMap(*map, false, 39.9));
    EXPECT_TRUE(map->mapPoint(1).position.isApprox(Eigen::Vector3d(4.0, 5.0, 6.0), 1e-9));
    expectSameTransform(map->keyFrame(1, false).pose, keyFrame.odometryPose, 1e-9);
    EXPECT_FALSE(slam::realignMap(*map, false, 1e-3));
}

TEST(MapTransforms, RealignLeavesTheMapAloneWhenAPoseIsNotFinite) {
    for (bool useNewest : {true, false}) {
        SCOPED_TRACE(useNewest);
        auto map = tiltedMap(20.0);
        // The newest key frame (read by both ways of realigning).
        map->keyFrame(3, false).pose = util::SE3d::fromTranslationQuaternion(
            Eigen::Vector3d::Zero(), Eigen::Quaterniond(std::nan(""), 0.0, 0.0, 0.0));
        EXPECT_FALSE(slam::realignMap(*map, useNewest, 0.0));
        auto before = tiltedMap(20.0);
        EXPECT_EQ(map->keyFrame(1, false).pose.rotation().coeffs(),
                  before->keyFrame(1, false).pose.rotation().coeffs());
        EXPECT_EQ(map->mapPoint(10).position, before->mapPoint(10).position);
    }
}

} // namespace
