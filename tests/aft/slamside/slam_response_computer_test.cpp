// What the SLAM side shares back: the window of newly shared key frames, the
// fixed anchors and the response map.

#include "aft/exchange/slam_to_vio_response.h"
#include "aft/slamside/slam_response_computer.h"
#include "aft/slamside/slam_side_scenes.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace slam_side_scenes;

// Key frames 1..count at x = id metres, all seeing the same twelve points.
std::unique_ptr<slam::Map> covisibleLine(int count) {
    std::vector<int> ids;
    std::vector<double> x;
    for (int id = 1; id <= count; ++id) {
        ids.push_back(id);
        x.push_back(id);
    }
    std::unique_ptr<slam::Map> map = lineMap(ids, x);
    for (int point = 1; point <= 12; ++point) addPoint(*map, point, ids, false);
    return map;
}

std::vector<int> idsOf(const std::vector<slam::VariableId> &variables) {
    std::vector<int> ids;
    for (const slam::VariableId &variable : variables) {
        EXPECT_EQ(variable.kind, slam::VariableId::KEY_FRAME);
        ids.push_back(variable.id);
    }
    return ids;
}

TEST(SlamResponseComputer, SharesOnlyCovisibleKeyFramesOfTheWindowThatTheVioSideShared) {
    struct Case {
        const char *name;
        std::vector<int> messageShared;
        std::function<void(odometry::Parameters &)> configure;
        std::vector<int> expected;
    };
    const auto defaults = [](odometry::Parameters &) {};
    const Case cases[] = {
        // W = 4: the cutoff is the fifth newest key frame (4).
        {"all shared: the newest five", {1, 2, 3, 4, 5, 6, 7, 8}, defaults, {4, 5, 6, 7, 8}},
        {"older than the fifth newest: never", {1, 2, 3, 8}, defaults, {8}},
        {"not shared by the VIO side: never", {3, 6, 8}, defaults, {6, 8}},
        {"the newest is always shared", {5}, defaults, {5, 8}},
        {"too few common points",
         {1, 2, 3, 4, 5, 6, 7, 8},
         [](odometry::Parameters &p) { p.slam.covisibilityThreshold = 13; },
         {8}},
        {"window depth 2",
         {1, 2, 3, 4, 5, 6, 7, 8},
         [](odometry::Parameters &p) { p.slam.localBaKeyFrames = 2; },
         {6, 7, 8}},
        // M - N - 1 = 10 - 6 - 1: the three oldest stay.
        {"at most M - N - 1",
         {1, 2, 3, 4, 5, 6, 7, 8},
         [](odometry::Parameters &p) {
             p.core.cameraTrailLength = 10;
             p.slam.slamExchangeInterval = 6;
         },
         {4, 5, 6}},
        {"a negative limit keeps all",
         {1, 2, 3, 4, 5, 6, 7, 8},
         [](odometry::Parameters &p) {
             p.core.cameraTrailLength = 5;
             p.slam.slamExchangeInterval = 6;
         },
         {4, 5, 6, 7, 8}},
        {"an empty message", {}, defaults, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        c.configure(parameters);
        auto computer = aft::SlamResponseComputer::build(parameters);
        std::unique_ptr<slam::Map> map = covisibleLine(8);
        aft::SlamToVioResponse response;
        response.sharedVariables = {{slam::VariableId::KEY_FRAME, 99}};
        computer->compute(*map, sharedKeyFrames(c.messageShared), response, nullptr);
        EXPECT_FALSE(response.failed);
        EXPECT_FALSE(response.hasMarginalPrior);
        EXPECT_EQ(idsOf(response.sharedVariables), c.expected);
        ASSERT_TRUE(response.map);
        EXPECT_EQ(keyFrameIds(*response.map), c.expected);
        // The SLAM map keeps its key frames.
        EXPECT_EQ(map->keyFrameCount(), 8u);
    }
}

TEST(SlamResponseComputer, FixedKeyFrameModeAddsAnchorsNearestAndFarthestInTurn) {
    struct Case {
        const char *name;
        int keyFrames;
        std::vector<int> messageShared;
        std::function<void(odometry::Parameters &)> configure;
        std::vector<int> expectedKeyFrames; // empty: only the checks below
        int expectedCount;
        int anchorsBelow;
    };
    const Case cases[] = {
        // M = 5, N = W = 2: shared 13 and 14; anchors older than 12: the
        // farthest (1), the nearest to 14 (11), the farthest from all (6).
        {"small window",
         14,
         {13, 14},
         [](odometry::Parameters &p) {
             p.core.cameraTrailLength = 5;
             p.slam.slamExchangeInterval = 2;
             p.slam.localBaKeyFrames = 2;
         },
         {1, 6, 11, 13, 14},
         5,
         12},
        // Defaults: the newest five are shared, anchors are older than the
        // ninth newest (32), twenty key frames in all.
        {"defaults", 40, {36, 37, 38, 39, 40}, [](odometry::Parameters &) {}, {}, 20, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.slam.slamFixedKeyFrames = true;
        c.configure(parameters);
        auto computer = aft::SlamResponseComputer::build(parameters);
        std::unique_ptr<slam::Map> map = covisibleLine(c.keyFrames);
        aft::SlamToVioResponse response;
        computer->compute(*map, sharedKeyFrames(c.messageShared), response, nullptr);
        EXPECT_FALSE(response.failed);
        EXPECT_EQ(idsOf(response.sharedVariables), c.messageShared);
        ASSERT_TRUE(response.map);
        const std::vector<int> ids = keyFrameIds(*response.map);
        if (!c.expectedKeyFrames.empty()) EXPECT_EQ(ids, c.expectedKeyFrames);
        EXPECT_EQ(ids.size(), std::size_t(c.expectedCount));
        for (int id : ids) {
            const bool shared = std::find(c.messageShared.begin(), c.messageShared.end(), id) != c.messageShared.end();
            if (!shared) EXPECT_LT(id, c.anchorsBelow) << "anchor " << id;
        }
    }
}

TEST(SlamResponseComputer, TheDensePriorCoversExactlyTheSharedKeyFramesAsTheSchurComplement) {
    // Key frames 1..6 joined by VIO factors; the message shares the newest.
    // With W = 4 the newest four are the problem's key frames (the factor
    // from 2 into 3 reaches outside it), and the prior over 6 is their
    // marginal.
    std::mt19937 random(31);
    std::unique_ptr<slam::Map> map = slam::Map::build();
    std::vector<key_frame_factors::State> states(7);
    std::vector<slam::VioFactorPayload> factors(7);
    for (int id = 1; id <= 6; ++id) {
        key_frame_factors::addKeyFrame(*map, id, 0.5 * id, key_frame_factors::randomState(random));
        states[id] = key_frame_factors::stateOf(*map, id);
        if (id == 1) continue;
        map->setPreviousKeyFrame(id, id - 1);
        factors[id] = key_frame_factors::randomVioFactor(states[id - 1], states[id], random);
        map->addOdometryLink(id - 1, id) = slam::OdometryLink::fromVioFactor(factors[id]);
    }
    odometry::Parameters parameters;
    parameters.slam.fullMarginalization = true;
    // The problem's tilt hold on its first key frame, weighed to nothing.
    parameters.core.slamPriorStd = 1e12;
    auto computer = aft::SlamResponseComputer::build(parameters);
    aft::SlamToVioResponse response;
    computer->compute(*map, sharedKeyFrames({6}), response, nullptr);

    EXPECT_FALSE(response.failed);
    EXPECT_TRUE(response.hasMarginalPrior);
    EXPECT_EQ(idsOf(response.sharedVariables), std::vector<int>{6});
    ASSERT_TRUE(response.map);
    EXPECT_EQ(keyFrameIds(*response.map), std::vector<int>{6});
    const solver::MarginalPrior &prior = response.marginalPrior;
    ASSERT_EQ(prior.form, 1);
    ASSERT_EQ(prior.matrix.rows(), 15);
    ASSERT_EQ(prior.matrix.cols(), 15);
    // Columns of the dense system: key frames 3, 4, 5, 6.
    std::vector<key_frame_factors::ChainTerm> terms;
    for (int id = 4; id <= 6; ++id) {
        terms.push_back(
            {id - 4, id - 3, key_frame_factors::lineariseVioFactor(factors[id], states[id - 1], states[id])});
    }
    const key_frame_factors::Marginal expected = key_frame_factors::denseMarginal(terms, 4, {3}, 1e-8);
    const Eigen::MatrixXd u = prior.matrix;
    EXPECT_LT(key_frame_factors::relativeDifference(u.transpose() * u, expected.information), 1e-5);
    EXPECT_LT(key_frame_factors::relativeDifference(u.transpose() * prior.vector, expected.gradient), 1e-5);
    // The SLAM map's values are not moved.
    for (int id = 1; id <= 6; ++id) {
        EXPECT_TRUE(key_frame_factors::stateOf(*map, id).position.isApprox(states[id].position)) << id;
    }
}

} // namespace
