// Replacing the two odometry links around a removed key frame by one, in a
// map: what the merged link knows is checked against the dense Schur
// complement of the two links on the removed key frame.

#include "aft/imu/factor_merger.h"
#include "aft/marginalisation/key_frame_factors.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using key_frame_factors::preIntegrated;
using key_frame_factors::State;
using key_frame_factors::trueState;
using Merger = aft::mapCullingHelpers::FactorMerger;
using Kind = slam::OdometryLink::Kind;

// Times whose differences float rounds.
constexpr double TIMES[3] = {0.1, 0.45, 0.83};

odometry::Parameters parameters() {
    // The recovery's copy holds its first key frame to the odometry's tilt
    // (weighed to nothing here) and damps its diagonal (negligibly here), so
    // that the exact Schur complement is the reference.
    odometry::Parameters p = key_frame_factors::parametersWithoutTiltPrior();
    p.slam.vioFactorMarginalizationEpsilon = 1e-12f;
    return p;
}

// Key frames 3, 5, 8 (p, k, s) on a known motion, linked by factors of the
// chosen kinds: 3 the pre-integrated IMU factor, 4 a VIO factor.
struct Scene {
    // Ids are not the indices 0 to 2 used by TIMES, states and links: link i joins IDS[i] and
    // IDS[i + 1], so links[1] is the one from 5 to 8.
    static constexpr int IDS[3] = {3, 5, 8};
    std::unique_ptr<slam::Map> map = slam::Map::build();
    // Read back when the scene is built, so the state of key frame 5 is still at hand for the
    // reference after the merge has removed it from the map.
    State states[3];
    // Copies of what the map got. The merge replaces the map's links, and marginal() needs the two
    // old ones; changes to the map's links do not reach these.
    slam::OdometryLink links[2];

    Scene(int firstKind, int secondKind) {
        // The fixed seed gives every scene of the same kinds the same VIO factors, which the exact
        // comparisons between separately built scenes rely on.
        std::mt19937 random(41);
        for (int i = 0; i < 3; ++i) {
            key_frame_factors::addKeyFrame(*map, IDS[i], TIMES[i], trueState(TIMES[i]));
            states[i] = key_frame_factors::stateOf(*map, IDS[i]);
            if (i > 0) map->setPreviousKeyFrame(IDS[i], IDS[i - 1]);
        }
        const int kinds[2] = {firstKind, secondKind};
        for (int i = 0; i < 2; ++i) {
            if (kinds[i] == Kind::VIO_FACTOR) {
                links[i] = slam::OdometryLink::fromVioFactor(
                    key_frame_factors::randomVioFactor(states[i], states[i + 1], random));
            } else if (kinds[i] == Kind::RECOVERED_IMU_FACTOR) {
                links[i] = slam::OdometryLink::fromRecoveredImuFactor(preIntegrated(TIMES[i], TIMES[i + 1]));
            } else {
                // Only the first six weights are given; the language sets the other twelve to
                // zero.
                const float weights[18] = {1, 1, 1, 1, 1, 1};
                links[i] = slam::OdometryLink::fromRelativePose(util::SE3d(), weights);
            }
            map->addOdometryLink(IDS[i], IDS[i + 1]) = links[i];
        }
    }

    // Handles the two kinds that can be merged. A relative pose would fall through to the IMU
    // branch and be read from a payload it never filled, so marginal() must not be asked of such a
    // scene.
    key_frame_factors::Linearisation linearised(int i) const {
        if (links[i].kind == Kind::VIO_FACTOR)
            return key_frame_factors::lineariseVioFactor(links[i].vioFactor, states[i], states[i + 1]);
        return key_frame_factors::linearise(links[i].recoveredImuFactor, 15, states[i], states[i + 1]);
    }
    // What the two links say about p and s once k is eliminated, columns
    // p then s.
    key_frame_factors::Marginal marginal() const {
        // Indices here count states: the links tie 0 to 1 and 1 to 2, and keeping {0, 2} out of 3
        // eliminates state 1, which is key frame 5.
        return key_frame_factors::denseMarginal({{0, 1, linearised(0)}, {1, 2, linearised(1)}}, 3, {0, 2});
    }
};

std::set<std::pair<int, int>> linkPairs(const slam::Map &map) {
    std::set<std::pair<int, int>> pairs;
    for (const auto &entry : map.odometryLinks()) pairs.insert(entry.first);
    return pairs;
}

// Checks the map's structure first, then the merged link's content: it is linearised at the outer
// states, 0 and 2, and set against the marginal of the scene's own two links.
void expectMergedInto(const Scene &scene, int kind, const std::string &what) {
    const slam::Map &map = *scene.map;
    EXPECT_EQ(map.findKeyFrame(5, false), nullptr) << what;
    EXPECT_EQ(linkPairs(map), (std::set<std::pair<int, int>>{{3, 8}})) << what;
    EXPECT_EQ(map.keyFrame(8, false).previous, map.findKeyFrame(3, false)) << what;
    const slam::OdometryLink &merged = map.odometryLink(3, 8);
    // Stops this helper on a wrong kind, since the lines below would otherwise read the payload
    // that was not filled.
    ASSERT_EQ(merged.kind, kind) << what;
    const key_frame_factors::Linearisation l =
        kind == Kind::VIO_FACTOR
            ? key_frame_factors::lineariseVioFactor(merged.vioFactor, scene.states[0], scene.states[2])
            : key_frame_factors::linearise(merged.recoveredImuFactor, 15, scene.states[0], scene.states[2]);
    const key_frame_factors::Marginal expected = scene.marginal();
    // Compares JᵀJ, and Jᵀr below, instead of J and r: multiplying the rows by any orthogonal
    // matrix changes J and r but leaves both products, and so the cost's shape, the same.
    EXPECT_LT(key_frame_factors::relativeDifference(l.jacobian.transpose() * l.jacobian, expected.information), 1e-6)
        << what;
    EXPECT_LT(key_frame_factors::relativeDifference(l.jacobian.transpose() * l.residual, expected.gradient), 1e-6)
        << what;
}

TEST(FactorMerger, TwoRecoveredImuFactorsMergeIntoOneOverTheWholeSpan) {
    Scene scene(Kind::RECOVERED_IMU_FACTOR, Kind::RECOVERED_IMU_FACTOR);
    auto merger = Merger::build(parameters());
    ASSERT_TRUE(merger->merge(*scene.map, 5, 8, 8));
    expectMergedInto(scene, Kind::RECOVERED_IMU_FACTOR, "IMU and IMU");
    // The span 0.83 - 0.1 is taken in double and rounded to float once. The comparison is exact,
    // so a sum of two spans already rounded to float could miss it by the last bit.
    EXPECT_EQ(scene.map->odometryLink(3, 8).recoveredImuFactor.deltaTime, float(TIMES[2] - TIMES[0]));
}

TEST(FactorMerger, AVioFactorOnEitherSideGivesARecoveredVioFactor) {
    const std::pair<int, int> sides[] = {{Kind::VIO_FACTOR, Kind::RECOVERED_IMU_FACTOR},
                                         {Kind::RECOVERED_IMU_FACTOR, Kind::VIO_FACTOR},
                                         {Kind::VIO_FACTOR, Kind::VIO_FACTOR}};
    for (const auto &[first, second] : sides) {
        // The merge alters the map, so each pair of kinds needs its own scene.
        Scene scene(first, second);
        auto merger = Merger::build(parameters());
        ASSERT_TRUE(merger->merge(*scene.map, 5, 8, 8)) << first << "/" << second;
        expectMergedInto(scene, Kind::VIO_FACTOR, std::to_string(first) + "/" + std::to_string(second));
    }
}

TEST(FactorMerger, TheRecoveredFactorTakesThePointsThatTwoOfTheThreeKeyFramesSee) {
    // Builds a fresh scene, adds one point per list of observing key frames, merges, and returns
    // the factor by value because the scene's map dies with the call.
    const auto mergedFactor = [](const std::vector<std::vector<int>> &points) {
        Scene scene(Kind::VIO_FACTOR, Kind::RECOVERED_IMU_FACTOR);
        key_frame_factors::addNormalizedCamera(*scene.map);
        int id = 100;
        for (const std::vector<int> &observers : points) key_frame_factors::addSeenPoint(*scene.map, id++, observers);
        auto merger = Merger::build(parameters());
        // An ASSERT would not compile here, as it returns void and this lambda returns a factor.
        EXPECT_TRUE(merger->merge(*scene.map, 5, 8, 8));
        return scene.map->odometryLink(3, 8).vioFactor;
    };
    const slam::VioFactorPayload alone = mergedFactor({});
    // Seen by k alone, or not by k: not part of the problem.
    const slam::VioFactorPayload ignored = mergedFactor({{5}, {3, 8}});
    // Exact equality holds only if the ignored points never enter the computation; a tolerance
    // would let a small contribution pass.
    EXPECT_EQ(ignored.sqrtInformation, alone.sqrtInformation);
    EXPECT_EQ(ignored.offset, alone.offset);
    // Seen by k and p: its observations tie them.
    const slam::VioFactorPayload tied = mergedFactor({{5, 3}});
    // The 676 values are a 26 by 26 square root, viewed as one long vector so that the norm covers
    // every entry. The maps own nothing and read from tied and alone.
    const Eigen::Map<const Eigen::VectorXd> r(tied.sqrtInformation.data(), 676), r0(alone.sqrtInformation.data(), 676);
    EXPECT_GT(key_frame_factors::relativeDifference(r, r0), 1e-3);
}

TEST(FactorMerger, AMissingLinkRemovesTheKeyFrameAndTheOtherLink) {
    for (const std::pair<int, int> &missing : {std::make_pair(3, 5), std::make_pair(5, 8)}) {
        Scene scene(Kind::RECOVERED_IMU_FACTOR, Kind::RECOVERED_IMU_FACTOR);
        scene.map->removeOdometryLink(missing.first, missing.second);
        auto merger = Merger::build(parameters());
        // Success does not imply a merged link: with one link gone there is nothing to join, so
        // key frame 5 goes, the remaining link goes with it, and 8 follows 3 with no link between
        // them.
        ASSERT_TRUE(merger->merge(*scene.map, 5, 8, 8));
        EXPECT_EQ(scene.map->findKeyFrame(5, false), nullptr);
        EXPECT_TRUE(linkPairs(*scene.map).empty()) << missing.first << "-" << missing.second;
        EXPECT_EQ(scene.map->keyFrame(8, false).previous, scene.map->findKeyFrame(3, false));
    }
}

TEST(FactorMerger, AFailedMergeWarnsAndLeavesTheMapUnchanged) {
    struct Case {
        const char *name;
        int first, second;
        std::vector<int> emptied; // the links whose information is taken away
    };
    // Without information on k the IMU merge cannot eliminate it; without the
    // VIO factor the IMU factor's 15 rows cannot give a 26-row factor.
    const Case cases[] = {
        {"IMU factors", Kind::RECOVERED_IMU_FACTOR, Kind::RECOVERED_IMU_FACTOR, {0, 1}},
        {"VIO factor", Kind::VIO_FACTOR, Kind::RECOVERED_IMU_FACTOR, {0}},
        {"second link that is no IMU factor", Kind::RECOVERED_IMU_FACTOR, Kind::RELATIVE_POSE, {}},
    };
    for (const Case &c : cases) {
        Scene scene(c.first, c.second);
        // An entry is a link index: 1 empties the link from 5 to 8.
        for (int emptied : c.emptied) {
            slam::OdometryLink &link = scene.map->odometryLink(Scene::IDS[emptied], Scene::IDS[emptied + 1]);
            // Both payloads are zeroed whatever the kind, which spares a case distinction; the
            // link's kind stays, so the merge still takes the same path.
            link.recoveredImuFactor.weightedJacobian.fill(0.0);
            link.vioFactor.sqrtInformation.fill(0.0);
        }
        // Taken after the emptying and by value, so that the comparison below shows only what the
        // merge itself did.
        const slam::OdometryLink before[2] = {scene.map->odometryLink(3, 5), scene.map->odometryLink(5, 8)};
        auto merger = Merger::build(parameters());
        // Capture has to start before the merge and end after it. The whole text is compared, so a
        // second warning or any other output would fail the test too.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(merger->merge(*scene.map, 5, 8, 8)) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvanta WARN: unexpected IMU factor merge failure\n")
            << c.name;
        ASSERT_NE(scene.map->findKeyFrame(5, false), nullptr) << c.name;
        EXPECT_EQ(linkPairs(*scene.map), (std::set<std::pair<int, int>>{{3, 5}, {5, 8}})) << c.name;
        const slam::OdometryLink after[2] = {scene.map->odometryLink(3, 5), scene.map->odometryLink(5, 8)};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(after[i].kind, before[i].kind) << c.name;
            EXPECT_EQ(after[i].vioFactor.sqrtInformation, before[i].vioFactor.sqrtInformation) << c.name;
            EXPECT_EQ(after[i].recoveredImuFactor.weightedJacobian, before[i].recoveredImuFactor.weightedJacobian)
                << c.name;
        }
    }
}

// The position of the odd link decides the outcome: a relative pose as second link gives a warning
// and false, as tested above, while as first link it raises an error. Key frame 5 must still be in
// the map afterwards.
TEST(FactorMerger, AFirstLinkOfAnotherKindIsAnInternalError) {
    Scene scene(Kind::RELATIVE_POSE, Kind::RECOVERED_IMU_FACTOR);
    auto merger = Merger::build(parameters());
    EXPECT_EQ(errorOf([&] { merger->merge(*scene.map, 5, 8, 8); }), "Orvanta error: x:97");
    EXPECT_NE(scene.map->findKeyFrame(5, false), nullptr);
}

} // namespace
