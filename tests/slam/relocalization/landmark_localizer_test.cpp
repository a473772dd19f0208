// Landmark localiser: when it moves the map onto the landmarks (only on a
// usable observation, only once enough of them exist, map points and
// velocities along with the key frames), and how it counts failures towards
// a reset. Observations are made by hand; the loop-closure optimiser is a
// double that answers from the test.

#include "slam/relocalization/landmark_localizer.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "support/slam_optimizer_doubles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int PENDING_ID = 10;

util::SE3d pose(double yawDegrees, const Eigen::Vector3d &position) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(yawDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()));
    return util::SE3d::fromTranslationQuaternion(position, q);
}

void expectSamePose(const util::SE3d &a, const util::SE3d &b, double tolerance = 1e-9) {
    EXPECT_LE((a.translation() - b.translation()).norm(), tolerance);
    EXPECT_LE(a.rotation().angularDistance(b.rotation()), tolerance);
}

// Stored key frames 1..3 with a map point each, a pending key frame, and
// landmarks 7 (defined) and 9 (undefined: identity pose).
struct LandmarkScene {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    test::LoopClosureCalls optimizer;
    test::LoopClosureOptimizerDouble loopClosureOptimizer{optimizer};
    odometry::Parameters parameters;

    LandmarkScene() {
        for (int id = 1; id <= 3; ++id) {
            slam::KeyFrame &k = map->addKeyFrame(id);
            k.pose = pose(10.0 * id, {0.5 * id, 0.2, 1.0});
            map->addMapPoint(100 + id).position = k.pose * Eigen::Vector3d(0.1, -0.2, 2.0 + id);
            map->addSpeedAndBias(id).velocity = Eigen::Vector3d(0.3, 0.0, 0.1);
        }
        slam::KeyFrame &pending = map->beginNewKeyFrame(PENDING_ID);
        pending.pose = pose(40.0, {2.0, 0.3, 1.0});
        map->addSpeedAndBias(PENDING_ID).velocity = Eigen::Vector3d(0.2, 0.1, 0.0);
        map->addLandmark(7).pose = pose(-30.0, {5.0, 4.0, 1.5});
        map->addLandmark(9);
    }

    slam::LandmarkObservation &observe(int keyFrameId, int landmarkId, bool counts, int cameraIndex = 0) {
        slam::LandmarkObservation &o = map->addLandmarkObservation(keyFrameId, landmarkId, cameraIndex);
        o.pose = pose(15.0 * landmarkId, {-1.0, 0.5, 3.0});
        o.poseValid = counts;
        return o;
    }

    // Counting observations in the stored key frames: one each of the first n.
    void observeStored(int n) {
        for (int id = 1; id <= n; ++id) observe(id, 7, true);
    }

    std::unique_ptr<slam::LandmarkLocalizer> build() {
        return slam::LandmarkLocalizer::build(parameters.slam, loopClosureOptimizer);
    }

    bool localize(slam::LandmarkLocalizer &localizer) {
        slam::ReRecognition::Result result;
        result.matchedKeyFrame = &map->keyFrame(1, false);
        const bool localised = localizer.localize(*map, result);
        EXPECT_EQ(result.matchedKeyFrame, nullptr);
        return localised;
    }
};

TEST(LandmarkLocalizer, APendingKeyFrameWithoutUsableObservationsNeitherRunsNorCountsAFailure) {
    struct Case {
        std::string name;
        bool unusableObservation;
    };
    const std::vector<Case> cases = {{"no observation", false}, {"only an unusable one", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LandmarkScene scene;
        scene.parameters.slam.landmarkLocalizationInterval = 3;
        scene.observeStored(3);
        auto localizer = scene.build();
        // One failure before and two after: the call in between must neither
        // add a failure (the reset would come one failure early) nor restart
        // the count (it would come one failure late).
        scene.observe(PENDING_ID, 7, true);
        EXPECT_FALSE(scene.localize(*localizer));
        scene.map->removeLandmarkObservations(PENDING_ID, 7);
        if (c.unusableObservation) scene.observe(PENDING_ID, 9, false);
        EXPECT_FALSE(scene.localize(*localizer));
        EXPECT_EQ(scene.optimizer.landmarkKeyFrameIds.size(), 1u);
        scene.observe(PENDING_ID, 7, true);
        EXPECT_FALSE(scene.localize(*localizer));
        EXPECT_FALSE(localizer->shouldReset(*scene.map));
        EXPECT_FALSE(scene.localize(*localizer));
        EXPECT_TRUE(localizer->shouldReset(*scene.map));
        EXPECT_FALSE(localizer->isAligned());
    }
}

TEST(LandmarkLocalizer, TooFewUsableObservationsInTheStoredKeyFramesLeaveTheMapWhereItWas) {
    LandmarkScene scene;
    // Two usable ones (the minimum is 3); the unusable and the pending key
    // frame's own observations do not count towards it.
    scene.observeStored(2);
    scene.observe(3, 9, false);
    scene.observe(PENDING_ID, 7, true);
    const util::SE3d before = scene.map->keyFrame(2, false).pose;
    const util::SE3d pendingBefore = scene.map->newKeyFrame()->pose;
    const Eigen::Vector3d pointBefore = scene.map->mapPoint(102).position;
    auto localizer = scene.build();
    EXPECT_FALSE(scene.localize(*localizer));
    expectSamePose(scene.map->keyFrame(2, false).pose, before, 0.0);
    expectSamePose(scene.map->newKeyFrame()->pose, pendingBefore, 0.0);
    EXPECT_EQ(scene.map->mapPoint(102).position, pointBefore);
    EXPECT_TRUE(scene.optimizer.landmarkKeyFrameIds.empty());
    EXPECT_FALSE(localizer->isAligned());
}

TEST(LandmarkLocalizer, TheFirstAlignmentMovesTheWholeMapOntoTheFirstUsableObservation) {
    LandmarkScene scene;
    scene.observeStored(3);
    // The first observation has no world pose: taking it would put the key
    // frame at the identity-posed landmark.
    scene.observe(PENDING_ID, 9, false);
    const slam::LandmarkObservation &usable = scene.observe(PENDING_ID, 7, true, 1);
    scene.optimizer.landmarkCloses = true;

    slam::KeyFrame &pending = *scene.map->newKeyFrame();
    const util::SE3d pendingBefore = pending.pose;
    std::vector<util::SE3d> storedBefore;
    std::vector<Eigen::Vector3d> pointsInKeyFrames;
    std::vector<Eigen::Vector3d> velocitiesInKeyFrames;
    for (int id = 1; id <= 3; ++id) {
        const util::SE3d &p = scene.map->keyFrame(id, false).pose;
        storedBefore.push_back(p);
        pointsInKeyFrames.push_back(p.inverse() * scene.map->mapPoint(100 + id).position);
        velocitiesInKeyFrames.push_back(p.rotationMatrix().transpose() * scene.map->speedAndBias(id).velocity);
    }
    const Eigen::Vector3d pendingVelocity =
        pending.pose.rotationMatrix().transpose() * scene.map->speedAndBias(PENDING_ID).velocity;

    auto localizer = scene.build();
    ASSERT_TRUE(scene.localize(*localizer));
    EXPECT_TRUE(localizer->isAligned());
    EXPECT_EQ(scene.optimizer.landmarkKeyFrameIds, std::vector<int>{PENDING_ID});

    const util::SE3d implied = scene.map->landmark(7).pose * usable.pose;
    expectSamePose(pending.pose, implied);
    const util::SE3d transform = implied * pendingBefore.inverse();
    EXPECT_LT(std::abs(pending.pose.rotation().norm() - 1.0), 1e-12);
    for (int id = 1; id <= 3; ++id) {
        SCOPED_TRACE(id);
        const util::SE3d &moved = scene.map->keyFrame(id, false).pose;
        expectSamePose(moved, transform * storedBefore[id - 1]);
        // Points and velocities keep their place relative to their key frame.
        EXPECT_LT((moved.inverse() * scene.map->mapPoint(100 + id).position - pointsInKeyFrames[id - 1]).norm(), 1e-9);
        EXPECT_LT(
            (moved.rotationMatrix().transpose() * scene.map->speedAndBias(id).velocity - velocitiesInKeyFrames[id - 1])
                .norm(),
            1e-9);
    }
    EXPECT_LT(
        (pending.pose.rotationMatrix().transpose() * scene.map->speedAndBias(PENDING_ID).velocity - pendingVelocity)
            .norm(),
        1e-9);

    // Aligned: a later key frame is optimised, not moved again.
    const util::SE3d alignedPose = scene.map->keyFrame(2, false).pose;
    scene.map->commitNewKeyFrame();
    slam::KeyFrame &next = scene.map->beginNewKeyFrame(PENDING_ID + 1);
    next.pose = pose(0.0, {9.0, 9.0, 9.0});
    scene.observe(PENDING_ID + 1, 7, true);
    ASSERT_TRUE(scene.localize(*localizer));
    expectSamePose(scene.map->keyFrame(2, false).pose, alignedPose, 0.0);
    expectSamePose(next.pose, pose(0.0, {9.0, 9.0, 9.0}), 0.0);
}

TEST(LandmarkLocalizer, ConsecutiveFailuresAskForOneResetAndStartCountingAgain) {
    struct Case {
        unsigned failuresBeforeReset;
        int failures;
        bool reset;
    };
    const std::vector<Case> cases = {{10, 10, true}, {10, 9, false}, {1, 1, true}, {0, 25, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.failuresBeforeReset << " after " << c.failures);
        LandmarkScene scene;
        scene.parameters.slam.landmarkLocalizationInterval = c.failuresBeforeReset;
        scene.observeStored(3);
        scene.observe(PENDING_ID, 7, true);
        auto localizer = scene.build();
        for (int i = 0; i < c.failures; ++i) EXPECT_FALSE(scene.localize(*localizer));
        EXPECT_EQ(localizer->shouldReset(*scene.map), c.reset);
        // Asked once: the count restarts (or, without a reset, goes on).
        EXPECT_FALSE(localizer->shouldReset(*scene.map));
        if (c.reset) {
            for (int i = 0; i + 1 < c.failures; ++i) EXPECT_FALSE(scene.localize(*localizer));
            EXPECT_FALSE(localizer->shouldReset(*scene.map));
        }
    }
}

TEST(LandmarkLocalizer, ASuccessRestartsTheFailureCountAndAnEmptyMapIsNeverReset) {
    LandmarkScene scene;
    scene.observeStored(3);
    scene.observe(PENDING_ID, 7, true);
    auto localizer = scene.build();
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(scene.localize(*localizer));
    scene.optimizer.landmarkCloses = true;
    EXPECT_TRUE(scene.localize(*localizer));
    scene.optimizer.landmarkCloses = false;
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(scene.localize(*localizer));
    EXPECT_FALSE(localizer->shouldReset(*scene.map));
    EXPECT_FALSE(scene.localize(*localizer));

    const std::unique_ptr<slam::Map> empty = slam::Map::build();
    EXPECT_FALSE(localizer->shouldReset(*empty));
    EXPECT_TRUE(localizer->shouldReset(*scene.map));
}

} // namespace
