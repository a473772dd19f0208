// Single-shot localiser: a drifted pending key frame is placed at its true
// pose among the old map points and takes along the points only it sees; a
// rejected attempt changes nothing.

#include "slam/relocalization/single_shot_localizer.h"

#include "parameters/parameters.h"
#include "slam/relocalization/relocalization_scene.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

constexpr int SHARED_POINT = 7000;
constexpr int DEPTHLESS_POINT = 7001;

util::SE3d localizerDrift() {
    return util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(-0.8, 0.6, 0.1), Eigen::Quaterniond(Eigen::AngleAxisd(-0.12, Eigen::Vector3d::UnitZ())));
}

// A drifted pending key frame with a point it shares with old key frame 1
// and one of its own without depth, besides the places.
struct LocalizerScene : test::LoopScene {
    LocalizerScene() : test::LoopScene(localizerDrift(), true) {}

    void addExtraPoints() {
        const Eigen::Vector3d shared = scenePoint();
        observe(test::QUERY_KEY_FRAME, SHARED_POINT, drift * shared, queryTruePose, shared);
        observe(1, SHARED_POINT, drift * shared, oldTruePose, shared);
        const Eigen::Vector3d own = scenePoint();
        observe(test::QUERY_KEY_FRAME, DEPTHLESS_POINT, drift * own, queryTruePose, own);
        map->observation(test::QUERY_KEY_FRAME, DEPTHLESS_POINT).depth = -1.0f;
    }

    Eigen::Vector3d scenePoint() { return test::scenePointInView(queryTruePose, random); }

    std::map<int, Eigen::Vector3d> positions() const {
        std::map<int, Eigen::Vector3d> result;
        for (const slam::MapPoint &point : map->mapPoints()) result[point.id] = point.position;
        return result;
    }
};

struct Localization {
    std::unique_ptr<slam::ReRecognition> reRecognition = slam::ReRecognition::build(odometry::Parameters(), nullptr);
    std::unique_ptr<slam::Localizer> localizer = slam::SingleShotLocalizer::build(*reRecognition);
    slam::ReRecognition::Result result;

    bool run(LocalizerScene &scene) { return localizer->localize(*scene.map, scene.camera(0), result); }
};

int relocalizedPriorCount(const slam::Map &map) {
    int count = 0;
    for (const slam::KeyFramePrior &prior : map.keyFramePriors(test::QUERY_KEY_FRAME))
        count += prior.kind == slam::KeyFramePrior::ODOMETRY_POSE;
    return count;
}

TEST(SingleShotLocalizer, PlacesTheKeyFrameAndMovesOnlyItsOwnPoints) {
    LocalizerScene scene;
    scene.addOldKeyFrames(1);
    scene.addPlacesSeenByAll(90, 1);
    scene.addExtraPoints();
    const auto before = scene.positions();
    Localization localization;
    ASSERT_TRUE(localization.run(scene));

    const slam::KeyFrame &keyFrame = scene.query();
    EXPECT_LT((keyFrame.pose.matrix() - scene.queryTruePose.matrix()).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT((keyFrame.odometryPose.matrix() - scene.queryTruePose.matrix()).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_EQ(relocalizedPriorCount(*scene.map), 1);
    // Seen only by the key frame, with depth: at the true place now.
    for (int i = 1; i <= 90; ++i)
        EXPECT_LT((scene.map->mapPoint(i).position - scene.world[std::size_t(i - 1)]).norm(), 1e-5) << i;
    EXPECT_EQ(scene.map->mapPoint(SHARED_POINT).position, before.at(SHARED_POINT));
    EXPECT_EQ(scene.map->mapPoint(DEPTHLESS_POINT).position, before.at(DEPTHLESS_POINT));
    for (int i = 1; i <= 90; ++i)
        EXPECT_EQ(scene.map->mapPoint(test::CANDIDATE_OFFSET + i).position, before.at(test::CANDIDATE_OFFSET + i));
}

TEST(SingleShotLocalizer, AddsTheRelocalisedPriorOnce) {
    LocalizerScene scene;
    scene.addOldKeyFrames(1);
    scene.addPlacesSeenByAll(90, 1);
    scene.map->addKeyFramePrior(test::QUERY_KEY_FRAME).kind = slam::KeyFramePrior::ODOMETRY_POSE;
    Localization localization;
    ASSERT_TRUE(localization.run(scene));
    EXPECT_EQ(relocalizedPriorCount(*scene.map), 1);
    EXPECT_EQ(scene.map->keyFramePriors(test::QUERY_KEY_FRAME).size(), 1u);
}

TEST(SingleShotLocalizer, ARejectedAttemptLeavesTheKeyFrameUntouched) {
    struct Case {
        const char *name;
        int oldKeyFrames;
    };
    // No old key frames: no candidates and no matches. Nine old key frames
    // seeing nine places each: every check passes but the votes, and the
    // rejected matches stay in the result.
    for (const Case c : {Case{"no candidates", 0}, Case{"too few votes", 9}}) {
        LocalizerScene scene;
        scene.addOldKeyFrames(c.oldKeyFrames);
        if (c.oldKeyFrames > 0)
            scene.addPlaces(81, [](int i) { return std::vector<int>{(i - 1) / 9 + 1}; });
        else
            scene.addPlaces(81, [](int) { return std::vector<int>(); });
        const auto before = scene.positions();
        const util::SE3d pose = scene.query().pose;
        Localization localization;
        EXPECT_FALSE(localization.run(scene)) << c.name;
        EXPECT_EQ(scene.query().pose.matrix(), pose.matrix()) << c.name;
        EXPECT_EQ(scene.query().odometryPose.matrix(), pose.matrix()) << c.name;
        EXPECT_TRUE(scene.map->keyFramePriors(test::QUERY_KEY_FRAME).empty()) << c.name;
        EXPECT_EQ(scene.positions(), before) << c.name;
    }
}

TEST(SingleShotLocalizer, NoPendingKeyFrameIsNoAttempt) {
    test::RelocalizationScene scene;
    auto reRecognition = slam::ReRecognition::build(odometry::Parameters(), nullptr);
    auto localizer = slam::SingleShotLocalizer::build(*reRecognition);
    slam::ReRecognition::Result result;
    EXPECT_FALSE(localizer->localize(*scene.map, scene.camera(0), result));
}

} // namespace
