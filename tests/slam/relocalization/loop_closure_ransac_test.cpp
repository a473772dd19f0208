// Loop-closure RANSAC: the pose it recovers against ground truth, the inlier
// minimum, one use per map point and the camera filter, on scenes whose
// measurements are exact projections from a known pose.

#include "slam/relocalization/loop_closure_ransac.h"

#include "parameters/parameters.h"
#include "slam/relocalization/relocalization_scene.h"
#include "support/recording_debug_publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Checks that loop-closure RANSAC recovers a camera pose from matches between a key frame's own
// points and candidate map points. Each test builds a scene, fills its match list with correct and
// wrong pairs, and runs the estimator, which filters that same list in place. The tests then
// compare the surviving matches and the resulting pose with the ground truth the scene was built
// from. Scenes draw from a fixed seed, so every run sees the same points.
constexpr int RANSAC_QUERY_KEY_FRAME = 100;
// Candidate ids are the query id plus an offset, which keeps own, correct and wrong points apart
// in one map: query 7 pairs with 1007 when correct and 5007 when wrong.
constexpr int RANSAC_CANDIDATE_OFFSET = 1000;
constexpr int RANSAC_WRONG_OFFSET = 5000;

// A query key frame whose stored pose has drifted from its true one: its
// own points sit where the drift puts them, the candidates at their true
// world positions.
struct RansacScene : test::RelocalizationScene {
    util::SE3d truePose = test::sceneKeyFramePose({1.0, 2.0, 0.5}, 20.0);
    util::SE3d drift = util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(0.4, -0.3, 0.1), Eigen::Quaterniond(Eigen::AngleAxisd(0.08, Eigen::Vector3d::UnitZ())));
    std::mt19937 random{7};
    std::vector<cv::DMatch> matches;

    // The base has already built the map and cameras, and truePose and drift are initialised
    // before this body uses them.
    RansacScene() { addKeyFrame(RANSAC_QUERY_KEY_FRAME, 10.0, drift * truePose); }

    // A correct match: query `id` and candidate id + offset are one point.
    void addCorrectMatch(int id, float distance, int cameraId = 0) {
        Eigen::Vector3d world = test::scenePointInView(truePose, random);
        Eigen::Vector2f pixel;
        while (!project(truePose, 1, world, pixel)) world = test::scenePointInView(truePose, random);
        // The own point is stored at the drifted position but its pixel comes from the true pose.
        // Drift moves key frame and point alike, so it cancels in the key frame's coordinates and
        // the measurement stays exact.
        observe(RANSAC_QUERY_KEY_FRAME, id, drift * world, truePose, world, cameraId);
        map->addMapPoint(id + RANSAC_CANDIDATE_OFFSET).position = world;
        matches.emplace_back(id, id + RANSAC_CANDIDATE_OFFSET, distance);
    }

    // A wrong match: the candidate is an unrelated point.
    void addWrongMatch(int id, float distance) {
        const Eigen::Vector3d world = test::scenePointInView(truePose, random);
        observe(RANSAC_QUERY_KEY_FRAME, id, drift * world, truePose, world);
        // A second, independent draw, so the candidate does not lie where the query's pixel was
        // measured.
        map->addMapPoint(id + RANSAC_WRONG_OFFSET).position = test::scenePointInView(truePose, random);
        matches.emplace_back(id, id + RANSAC_WRONG_OFFSET, distance);
    }

    void run(int cameraId, slam::LoopClosureRansac::Result &result) {
        odometry::Parameters parameters;
        auto ransac = slam::LoopClosureRansac::build(parameters, nullptr);
        // The match list is both input and output: afterwards it holds just the inliers, so a
        // scene's matches must be added before this call.
        ransac->ransac(*map, map->keyFrame(RANSAC_QUERY_KEY_FRAME, false), camera(cameraId), matches, result);
    }

    // The camera's world-to-camera pose in the candidates' (true) world.
    Eigen::Matrix4d expectedPose(int cameraId) const { return (camera(cameraId).pose * truePose.inverse()).matrix(); }
};

std::vector<int> queryIds(const std::vector<cv::DMatch> &matches) {
    std::vector<int> ids;
    for (const cv::DMatch &m : matches) ids.push_back(m.queryIdx);
    return ids;
}

TEST(LoopClosureRansac, RecoversTheTruePoseWithThirtyPercentWrongMatches) {
    RansacScene scene;
    std::vector<int> correct;
    // Distances interleave correct and wrong matches.
    for (int i = 1; i <= 100; ++i) {
        // Remainders 0, 1 and 2 are wrong, giving 30 wrong and 70 correct matches out of 100.
        if (i % 10 < 3) {
            scene.addWrongMatch(i, float(i));
        } else {
            scene.addCorrectMatch(i, float(i));
            correct.push_back(i);
        }
    }
    // Shuffling ensures that the ascending order expected below has to come from the estimator and
    // not from insertion.
    std::shuffle(scene.matches.begin(), scene.matches.end(), scene.random);
    slam::LoopClosureRansac::Result result;
    scene.run(0, result);

    EXPECT_TRUE(result.success);
    EXPECT_LT((result.pose.matrix() - scene.expectedPose(0)).cwiseAbs().maxCoeff(), 1e-6);
    // Inliers only, sorted by distance.
    EXPECT_EQ(queryIds(scene.matches), correct);
}

TEST(LoopClosureRansac, NeedsFifteenInliers) {
    for (const int inliers : {14, 15}) {
        RansacScene scene;
        for (int i = 1; i <= inliers; ++i) scene.addCorrectMatch(i, float(i));
        // Ids 101 to 104 stay clear of the correct ones, and their distances tie with the best
        // correct matches, so distance alone cannot single them out.
        for (int i = 1; i <= 4; ++i) scene.addWrongMatch(100 + i, float(i));
        slam::LoopClosureRansac::Result result;
        scene.run(0, result);
        EXPECT_EQ(scene.matches.size(), inliers < 15 ? 0u : 15u) << inliers;
        if (inliers >= 15) EXPECT_LT((result.pose.matrix() - scene.expectedPose(0)).cwiseAbs().maxCoeff(), 1e-6);
    }
}

TEST(LoopClosureRansac, KeepsOneMatchPerMapPointTheNearestInDistance) {
    // A second own point seen exactly where candidate 1001 is: both matches
    // are inliers, only the one with the smaller distance may stay.
    for (const float secondDistance : {0.5f, 50.0f}) {
        RansacScene scene;
        for (int i = 1; i <= 30; ++i) scene.addCorrectMatch(i, float(i));
        const Eigen::Vector3d shared = scene.map->mapPoint(1 + RANSAC_CANDIDATE_OFFSET).position;
        scene.observe(RANSAC_QUERY_KEY_FRAME, 500, scene.drift * shared, scene.truePose, shared);
        // Match 1 has distance 1, so 0.5 must displace it and 50 must lose to it; either way 31
        // matches shrink to 30.
        scene.matches.emplace_back(500, 1 + RANSAC_CANDIDATE_OFFSET, secondDistance);
        slam::LoopClosureRansac::Result result;
        scene.run(0, result);

        const std::vector<int> ids = queryIds(scene.matches);
        const bool secondWins = secondDistance < 1.0f;
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 500), secondWins ? 1 : 0) << secondDistance;
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 1), secondWins ? 0 : 1) << secondDistance;
        EXPECT_EQ(scene.matches.size(), 30u) << secondDistance;
    }
}

TEST(LoopClosureRansac, MatchesSeenInAnotherCameraTakeNoPart) {
    struct Case {
        int camera;
        std::size_t kept;
    };
    for (const Case c : {Case{0, 40}, Case{1, 20}}) {
        RansacScene scene;
        for (int i = 1; i <= 40; ++i) scene.addCorrectMatch(i, float(i), 0);
        for (int i = 41; i <= 60; ++i) scene.addCorrectMatch(i, float(i), 1);
        slam::LoopClosureRansac::Result result;
        scene.run(c.camera, result);

        ASSERT_EQ(scene.matches.size(), c.kept) << c.camera;
        for (const cv::DMatch &m : scene.matches) {
            const auto &observation = scene.map->observation(RANSAC_QUERY_KEY_FRAME, m.queryIdx);
            EXPECT_EQ(observation.measurements.front().cameraId, c.camera);
        }
        // The expected pose is that of the camera passed in, so camera 1 differs from camera 0 by
        // its 10 cm stereo offset.
        EXPECT_LT((result.pose.matrix() - scene.expectedPose(c.camera)).cwiseAbs().maxCoeff(), 1e-6) << c.camera;
    }
}

TEST(LoopClosureRansac, TooFewCorrespondencesEmptyTheListWithoutSuccess) {
    RansacScene scene;
    for (int i = 1; i <= 3; ++i) scene.addCorrectMatch(i, float(i));
    slam::LoopClosureRansac::Result result;
    // Set beforehand so that the test fails if the estimator leaves an old success flag untouched.
    result.success = true;
    scene.run(0, result);
    EXPECT_TRUE(scene.matches.empty());
    EXPECT_FALSE(result.success);
}

TEST(LoopClosureRansac, DebugRecordsPutInliersOnTheirCandidates) {
    RansacScene scene;
    for (int i = 1; i <= 40; ++i) {
        if (i % 4 == 0)
            scene.addWrongMatch(i, float(i));
        else
            scene.addCorrectMatch(i, float(i));
    }
    // Declared before the estimator that receives its address, so it is destroyed after it.
    test::RecordingDebugPublisher publisher;
    odometry::Parameters parameters;
    auto ransac = slam::LoopClosureRansac::build(parameters, &publisher);
    slam::LoopClosureRansac::Result result;
    ransac->ransac(*scene.map, scene.map->keyFrame(RANSAC_QUERY_KEY_FRAME, false), scene.camera(0), scene.matches,
                   result);

    // Outliers are recorded too: all 40 matches appear, 10 of them wrong.
    ASSERT_EQ(result.matchRecords.size(), 40u);
    for (std::size_t k = 0; k < result.matchRecords.size(); ++k) {
        const auto &record = result.matchRecords[k];
        // Records follow the matches sorted by distance: match k is point k + 1.
        const bool wrong = (k + 1) % 4 == 0;
        EXPECT_EQ(record.inlier, !wrong) << k;
        if (!wrong) EXPECT_LT((record.movedQueryPosition - record.candidatePosition).norm(), 1e-4f) << k;
    }
    // The transform is stored in single precision, hence a looser bound than the 1e-6 used for the
    // pose.
    EXPECT_LT((result.foundTransform.cast<double>() - scene.expectedPose(0)).cwiseAbs().maxCoeff(), 1e-5);
}

} // namespace
