// Re-recognition: candidate collection (recent and local key frames, the
// visibility filter), the pose-prior and descriptor paths, the match and
// vote minimums and the key-frame choice, on a map whose old key frames saw
// the query key frame's points at their true positions.

#include "slam/relocalization/re_recognition.h"

#include "parameters/parameters.h"
#include "slam/relocalization/relocalization_scene.h"
#include "support/recording_debug_publisher.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

namespace {

using test::CANDIDATE_OFFSET;
using test::LoopScene;
using test::QUERY_KEY_FRAME;
using test::QUERY_TIME;

class StageRecordingPublisher : public test::RecordingDebugPublisher {
public:
    std::vector<int> stages;
    void setLoopClosureStage(int stage) override { stages.push_back(stage); }
};

struct Attempt {
    std::unique_ptr<StageRecordingPublisher> publisher = std::make_unique<StageRecordingPublisher>();
    std::unique_ptr<slam::ReRecognition> reRecognition;
    slam::ReRecognition::Result result;

    Attempt() : reRecognition(slam::ReRecognition::build(odometry::Parameters(), publisher.get())) {}

    bool outsideLocalMap(const LoopScene &scene, bool tryPosePrior, bool tryDescriptors) {
        return reRecognition->matchMapPointsOutsideLocalMap(*scene.map, scene.query(), scene.camera(0), tryPosePrior,
                                                            tryDescriptors, result);
    }
    int lastStage() const { return publisher->stages.empty() ? 0 : publisher->stages.back(); }
};

double poseError(const util::SE3d &a, const util::SE3d &b) { return (a.matrix() - b.matrix()).cwiseAbs().maxCoeff(); }

util::SE3d largeDrift() {
    return util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(1.0, -0.5, 0.2),
                                                 Eigen::Quaterniond(Eigen::AngleAxisd(0.17, Eigen::Vector3d::UnitZ())));
}

TEST(ReRecognition, KeyFramesWithinTheTimeSeparationGiveNoCandidates) {
    LoopScene scene;
    scene.addOldKeyFrames(2, QUERY_TIME - 4.5);
    scene.addPlacesSeenByAll(100, 2);
    Attempt attempt;
    EXPECT_FALSE(attempt.outsideLocalMap(scene, true, true));
    EXPECT_EQ(attempt.lastStage(), slam::ReRecognition::NO_CANDIDATES);
    EXPECT_EQ(attempt.result.matchedKeyFrame, nullptr);
}

TEST(ReRecognition, KeyFramesSharingFiftyPointsAreLocal) {
    for (const int shared : {49, 50}) {
        LoopScene scene;
        scene.addOldKeyFrames(1);
        scene.addPlacesSeenByAll(100, 1);
        for (int i = 1; i <= shared; ++i)
            scene.observe(1, i, scene.world[i - 1], scene.oldTruePose, scene.world[i - 1]);
        Attempt attempt;
        const bool accepted = attempt.outsideLocalMap(scene, true, false);
        if (shared < 50) {
            EXPECT_TRUE(accepted);
            // The shared points are the key frame's own, never candidates.
            EXPECT_EQ(attempt.publisher->stages, std::vector<int>());
            EXPECT_EQ(attempt.result.statistics.candidates, 100u);
        } else {
            EXPECT_FALSE(accepted);
            EXPECT_EQ(attempt.lastStage(), slam::ReRecognition::NO_CANDIDATES);
        }
    }
}

TEST(ReRecognition, CandidatesBehindTheCameraOrSeenFromElsewhereAreDropped) {
    LoopScene scene;
    scene.addOldKeyFrames(1);
    scene.addPlacesSeenByAll(80, 1);
    const test::SceneDescriptor descriptor = test::sceneDescriptor(999);
    for (int k = 0; k < 5; ++k) {
        // Behind the query camera (which looks along +x).
        const int behind = 3000 + k;
        scene.map->addMapPoint(behind).position = Eigen::Vector3d(-5.0 - k, 0.5 * k, 0.0);
        scene.map->addObservation(1, behind).measurements.push_back({0, 1.0f, 1.0f});
        scene.addDescriptor(behind, descriptor, scene.queryCentre());
        // In view, but stored only from a viewpoint 90 degrees off.
        const int sideways = 4000 + k;
        const Eigen::Vector3d p = scene.queryTruePose * Eigen::Vector3d(0.2 * k, 0.0, 6.0);
        scene.map->addMapPoint(sideways).position = p;
        scene.map->addObservation(1, sideways).measurements.push_back({0, 1.0f, 1.0f});
        scene.addDescriptor(sideways, descriptor, p + Eigen::Vector3d(0.0, 6.0, 0.0));
    }
    Attempt attempt;
    EXPECT_TRUE(attempt.outsideLocalMap(scene, true, false));
    EXPECT_EQ(attempt.result.statistics.candidates, 80u);
}

TEST(ReRecognition, AGoodPosePriorIsAcceptedWithoutDescriptorMatching) {
    LoopScene scene;
    scene.addOldKeyFrames(1);
    scene.addPlacesSeenByAll(90, 1);
    Attempt attempt;
    ASSERT_TRUE(attempt.outsideLocalMap(scene, true, true));
    EXPECT_TRUE(attempt.result.foundWithPosePrior);
    EXPECT_EQ(attempt.result.statistics.descriptorMatches, 0u);
    ASSERT_NE(attempt.result.matchedKeyFrame, nullptr);
    EXPECT_EQ(attempt.result.matchedKeyFrame->id, 1);
    EXPECT_EQ(attempt.result.matches.size(), 90u);
    for (const cv::DMatch &m : attempt.result.matches) EXPECT_EQ(m.trainIdx, m.queryIdx + CANDIDATE_OFFSET);
    EXPECT_LT(poseError(attempt.result.pose, scene.queryTruePose), 1e-6);
}

using Search = std::function<bool(Attempt &, const LoopScene &)>;

// The loop-closure search and the relocalisation search, both with
// descriptor matching.
std::vector<std::pair<const char *, Search>> bothSearches() {
    return {
        {"outside the local map", [](Attempt &a, const LoopScene &s) { return a.outsideLocalMap(s, true, true); }},
        {"all map points",
         [](Attempt &a, const LoopScene &s) {
             return a.reRecognition->matchAllMapPoints(*s.map, s.query(), s.camera(0), a.result);
         }},
    };
}

// A map saved from a recording and loaded for a replay of the same one holds
// key frames at the very times of the new session's: only key frames of one
// recording are too recent to vote or to give candidates.
TEST(ReRecognition, LoadedKeyFramesAtTheQuerysTimeStillRelocalise) {
    for (const auto &[name, search] : bothSearches()) {
        for (const bool loaded : {false, true}) {
            LoopScene scene(largeDrift());
            scene.addOldKeyFrames(2, QUERY_TIME);
            scene.addPlacesSeenByAll(90, 2);
            Attempt attempt;
            if (loaded) attempt.reRecognition->setLoadedKeyFrames(2);
            const bool accepted = search(attempt, scene);
            EXPECT_EQ(accepted, loaded) << name << (loaded ? ", loaded" : ", same recording");
            if (!accepted) continue;
            ASSERT_NE(attempt.result.matchedKeyFrame, nullptr) << name;
            EXPECT_EQ(attempt.result.matchedKeyFrame->id, 1) << name;
            EXPECT_LT(poseError(attempt.result.pose, scene.queryTruePose), 1e-6) << name;
        }
    }
}

TEST(ReRecognition, ADriftedKeyFrameIsPlacedByDescriptorMatchesAtItsTruePose) {
    for (const auto &[name, search] : bothSearches()) {
        LoopScene scene(largeDrift());
        scene.addOldKeyFrames(1);
        scene.addPlacesSeenByAll(90, 1);
        Attempt attempt;
        ASSERT_TRUE(search(attempt, scene)) << name;
        EXPECT_FALSE(attempt.result.foundWithPosePrior) << name;
        EXPECT_EQ(attempt.result.statistics.descriptorMatches, 90u) << name;
        EXPECT_EQ(attempt.result.matches.size(), 90u) << name;
        // The camera-to-world pose among the old points, not the drifted one.
        EXPECT_LT(poseError(attempt.result.pose, scene.queryTruePose), 1e-6) << name;
    }
}

TEST(ReRecognition, NeedsSeventyFiveReprojectionMatches) {
    for (const int places : {74, 75}) {
        LoopScene scene;
        scene.addOldKeyFrames(1);
        scene.addPlacesSeenByAll(places, 1);
        Attempt attempt;
        const bool accepted = attempt.outsideLocalMap(scene, true, false);
        EXPECT_EQ(accepted, places >= 75) << places;
        EXPECT_EQ(attempt.result.statistics.reprojectionMatches, std::uint64_t(places));
        if (!accepted) EXPECT_EQ(attempt.lastStage(), slam::ReRecognition::TOO_FEW_REPROJECTION_MATCHES);
    }
}

TEST(ReRecognition, NeedsTenVotesForOneKeyFrame) {
    for (const int votes : {9, 10}) {
        LoopScene scene;
        scene.addOldKeyFrames(9);
        // 81 places, nine per old key frame; with ten votes key frame 5 also
        // saw one place of key frame 1.
        scene.addPlaces(81, [votes](int i) {
            std::vector<int> ids{(i - 1) / 9 + 1};
            if (votes == 10 && i == 1) ids.push_back(5);
            return ids;
        });
        Attempt attempt;
        const bool accepted = attempt.outsideLocalMap(scene, true, false);
        EXPECT_EQ(accepted, votes >= 10) << votes;
        EXPECT_EQ(attempt.result.statistics.bestVotes, std::uint64_t(votes));
        if (accepted) {
            ASSERT_NE(attempt.result.matchedKeyFrame, nullptr);
            EXPECT_EQ(attempt.result.matchedKeyFrame->id, 5);
        } else {
            EXPECT_EQ(attempt.lastStage(), slam::ReRecognition::TOO_FEW_VOTES);
            EXPECT_EQ(attempt.result.matchedKeyFrame, nullptr);
        }
    }
}

TEST(ReRecognition, EqualVotesChooseTheLowerKeyFrameId) {
    LoopScene scene;
    scene.addOldKeyFrames(6);
    // Key frames 4 and 6 saw every place; 6 is listed first for each.
    scene.addPlaces(80, [](int) { return std::vector<int>{6, 4}; });
    Attempt attempt;
    ASSERT_TRUE(attempt.outsideLocalMap(scene, true, false));
    ASSERT_NE(attempt.result.matchedKeyFrame, nullptr);
    EXPECT_EQ(attempt.result.matchedKeyFrame->id, 4);
}

TEST(ReRecognition, APairFoundTwiceIsOneMatch) {
    LoopScene scene;
    scene.addOldKeyFrames(1);
    scene.addPlacesSeenByAll(80, 1);
    // The key frame lists its point 1 a second time, after all the others:
    // the reprojection search reports (1001, 1) for both entries.
    slam::Observation &again = scene.map->addObservation(QUERY_KEY_FRAME, 1);
    Eigen::Vector2f pixel;
    scene.project(scene.queryTruePose, 0, scene.world[0], pixel);
    again.measurements.push_back({0, pixel.x(), pixel.y()});
    ASSERT_EQ(scene.map->observedMapPointIds(QUERY_KEY_FRAME).size(), 81u);
    Attempt attempt;
    ASSERT_TRUE(attempt.outsideLocalMap(scene, true, false));
    EXPECT_EQ(attempt.result.statistics.reprojectionMatches, 80u);
    EXPECT_EQ(attempt.result.matches.size(), 80u);
}

} // namespace
