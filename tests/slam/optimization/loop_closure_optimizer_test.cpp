// The loop-closure optimiser on chains of key frames with exact odometry
// links whose stored poses drifted: the chain it cuts, its checks, what it
// writes back.

#include "optimization_fixtures.h"
#include "slam/mapping/deduplicator.h"
#include "slam/optimization/loop_closure_optimizer.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <map>

namespace {

using namespace optimizationtest;

// Key frames with true poses on an arc, linked by their exact relative poses
// (the second key frame's coordinates of the first), stored with a drift
// that grows along the chain; the last closes a loop onto the first. Every
// link's weights hold the same variance, as the odometry's covariances do.
struct DriftedLoop {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    std::map<int, util::SE3d> truth;

    DriftedLoop(const std::vector<int> &ids, float linkVariance, const util::SE3d &loopError = util::SE3d()) {
        addMonoCamera(*map);
        int previous = -1;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const int id = ids[i];
            truth[id] = poseAt({std::sin(0.2 * i), 1 - std::cos(0.2 * i), 0}, {0, 0, 0.2 * i});
            const util::SE3d drift = poseAt({0.0, 0.01 * i, 0.0}, {0, 0, 0.003 * i});
            slam::KeyFrame &k = addKeyFrame(*map, id, drift * truth[id]);
            if (previous >= 0) {
                map->setPreviousKeyFrame(id, previous);
                link(previous, id, truth[id].inverse() * truth[previous], linkVariance);
            }
            previous = id;
            (void)k;
        }
        const int first = ids.front(), last = ids.back();
        slam::LoopClosureLink &loop = map->addLoopClosure(last, first);
        loop.relativePose = loopError * (truth[first].inverse() * truth[last]);
        loop.weights = weights(linkVariance);
    }
    static slam::LinkWeights weights(float w) {
        slam::LinkWeights result{};
        for (int i = 0; i < 3; ++i) result[i * 4] = result[9 + i * 4] = w;
        return result;
    }
    void link(int from, int to, const util::SE3d &relative, float w) {
        const slam::LinkWeights lw = weights(w);
        map->addOdometryLink(from, to) = slam::OdometryLink::fromRelativePose(relative, lw.data());
    }
    slam::KeyFrame &keyFrame(int id) { return map->keyFrame(id, false); }
    double error(int id) { return (keyFrame(id).pose.translation() - truth[id].translation()).norm(); }
};

std::vector<int> range(int first, int last) {
    std::vector<int> ids;
    for (int id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

odometry::Parameters loopParameters() {
    odometry::Parameters parameters;
    parameters.slam.verticalPriorSigma = 0;
    parameters.slam.mapOptimizerIterations = 20;
    return parameters;
}

struct Loop {
    std::unique_ptr<slam::Deduplicator> deduplicator;
    std::unique_ptr<slam::LoopClosureOptimizer> optimizer;
    slam::LoopClosureOptimizer::Statistics statistics;

    explicit Loop(const odometry::Parameters &parameters)
        : deduplicator(slam::Deduplicator::build(parameters.slam)),
          optimizer(slam::LoopClosureOptimizer::build(*deduplicator, parameters, nullptr, 2)) {}
    bool close(DriftedLoop &l, int current, int target, bool apply, int gap,
               const std::vector<cv::DMatch> &matches = {}) {
        return optimizer->closeLoop(*l.map, l.keyFrame(current), l.keyFrame(target), nullptr, matches, apply, gap,
                                    statistics);
    }
};

TEST(LoopClosureOptimizer, CorrectsTheDriftOfTheChainBackToTheLoop) {
    DriftedLoop l(range(10, 20), 1e-2f);
    ASSERT_GT(l.error(20), 0.05);
    Loop loop(loopParameters());
    EXPECT_TRUE(loop.close(l, 20, 10, true, 6));
    for (int id = 10; id <= 20; ++id) EXPECT_LT(l.error(id), 1e-3) << id;
    EXPECT_LT(loop.statistics.maxGravityAngleChangeDegrees, 1e-3);
}

TEST(LoopClosureOptimizer, StopsTheChainAtAnIdGapAndFixesItsEnd) {
    DriftedLoop l({10, 11, 12, 13, 14, 16, 17, 18, 19, 20}, 1e-2f);
    std::map<int, Eigen::Vector3d> before;
    for (const slam::KeyFrame &k : l.map->keyFrames()) before[k.id] = k.pose.translation();
    Loop loop(loopParameters());
    // 16 > 14 + 1: the chain is 20..16 and 14, which is fixed with 10.
    EXPECT_TRUE(loop.close(l, 20, 10, true, 1));
    for (int id : {10, 11, 12, 13, 14}) EXPECT_EQ(l.keyFrame(id).pose.translation(), before[id]) << id;
    EXPECT_NE(l.keyFrame(20).pose.translation(), before[20]);
}

TEST(LoopClosureOptimizer, ShortChainsAreAppliedOnlyWhenNotAsked) {
    for (bool apply : {true, false}) {
        SCOPED_TRACE(apply ? "apply" : "check only");
        DriftedLoop l({1, 2}, 1e-2f);
        // Point 1 is seen by key frame 1, point 2 (the same place) by key frame 2.
        l.map->addMapPoint(1).position = Eigen::Vector3d(0, 0, 5);
        l.map->addMapPoint(2).position = Eigen::Vector3d(0, 0, 5);
        observe(*l.map, 1, 1, {0}, false);
        observe(*l.map, 2, 2, {0}, false);
        const Eigen::Vector3d before = l.keyFrame(2).pose.translation();
        Loop loop(loopParameters());
        EXPECT_EQ(loop.close(l, 2, 1, apply, 6, {cv::DMatch(2, 1, 0.0f)}), !apply);
        EXPECT_EQ(l.keyFrame(2).pose.translation(), before);
        // The matches are merged after a successful check.
        EXPECT_EQ(l.map->hasMapPoint(1), apply);
    }
}

TEST(LoopClosureOptimizer, RefusesAChainWithoutTheLoopKeyFrame) {
    DriftedLoop l(range(1, 3), 1e-2f);
    addKeyFrame(*l.map, 99, util::SE3d());
    Loop loop(loopParameters());
    EXPECT_EQ(errorOf([&] { loop.close(l, 3, 99, true, 0); }), "Orvanta error: Sparse: detached loop closure");
}

TEST(LoopClosureOptimizer, RejectsATiltedResult) {
    for (const auto &[tiltDegrees, accepted] : {std::pair{2.95, true}, std::pair{3.05, false}}) {
        SCOPED_TRACE(tiltDegrees);
        DriftedLoop l(range(1, 3), 1e-2f);
        // The odometry saw key frame 2 tilted; nothing pulls the map pose so.
        l.keyFrame(2).odometryPose = l.keyFrame(2).pose * poseAt({0, 0, 0}, {tiltDegrees * M_PI / 180.0, 0, 0});
        const Eigen::Vector3d before = l.keyFrame(3).pose.translation();
        Loop loop(loopParameters());
        EXPECT_EQ(loop.close(l, 3, 1, true, 6), accepted);
        EXPECT_NEAR(loop.statistics.maxGravityAngleChangeDegrees, tiltDegrees, 0.01);
        EXPECT_EQ(l.keyFrame(3).pose.translation() == before, !accepted);
    }
}

TEST(LoopClosureOptimizer, RejectsALoopThatStrainsAnOdometryLink) {
    DriftedLoop l(range(1, 4), 1e-2f, poseAt({0.5, 0, 0}, {0, 0, 0}));
    const Eigen::Vector3d before = l.keyFrame(4).pose.translation();
    Loop loop(loopParameters());
    EXPECT_FALSE(loop.close(l, 4, 1, true, 6));
    EXPECT_EQ(l.keyFrame(4).pose.translation(), before);
}

// Links whose weights hold the odometry's covariance (1 cm and 1.2 degrees
// per link): a loop that moves the chain by far more than that drift adds
// up to is refused, one that corrects the stored drift (10 cm) is applied,
// and with the test off the wrong one is applied too. The optimiser's link
// information is scaled down until the links hardly resist, so the link
// strain check cannot tell: the drift test reads the covariance itself.
TEST(LoopClosureOptimizer, RefusesACorrectionTheOdometryDriftCannotExplain) {
    struct Case {
        double loopErrorMetres;
        float maxSigmas;
        bool applied;
    };
    const std::vector<Case> cases = {{0.0, 5.0f, true}, {2.0, 5.0f, false}, {2.0, 0.0f, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.loopErrorMetres) + " m, " + std::to_string(c.maxSigmas));
        odometry::Parameters parameters = loopParameters();
        parameters.slam.loopClosureMaxCorrectionSigmas = c.maxSigmas;
        parameters.slam.odometryLinkWeightScale = 1e-8f;
        parameters.slam.loopClosureWeightScale = 1e-8f;
        DriftedLoop l(range(10, 20), 1e-4f, poseAt({c.loopErrorMetres, 0, 0}, {0, 0, 0}));
        const Eigen::Vector3d before = l.keyFrame(20).pose.translation();
        Loop loop(parameters);
        EXPECT_EQ(loop.close(l, 20, 10, true, 0), c.applied);
        EXPECT_EQ(l.keyFrame(20).pose.translation() != before, c.applied);
        if (c.applied && c.loopErrorMetres == 0.0) EXPECT_LT(l.error(20), 0.01);
    }
}

TEST(LoopClosureOptimizer, DryRunChecksButWritesNothing) {
    odometry::Parameters parameters = loopParameters();
    parameters.slam.loopClosureDryRun = true;
    DriftedLoop l(range(10, 20), 1e-2f);
    const Eigen::Vector3d before = l.keyFrame(20).pose.translation();
    Loop loop(parameters);
    EXPECT_TRUE(loop.close(l, 20, 10, true, 6));
    EXPECT_EQ(l.keyFrame(20).pose.translation(), before);
}

} // namespace
