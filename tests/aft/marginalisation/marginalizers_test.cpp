// Taking a key frame out of a sliding-window map into a dense prior: the
// simple marginaliser and the full one with its first-estimate map, checked
// against dense Schur complements of the same factors, and their failures.

#include "aft/marginalisation/key_frame_factors.h"
#include "aft/marginalisation/marginalizers.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using key_frame_factors::ChainTerm;
using key_frame_factors::parametersWithoutTiltPrior;
using key_frame_factors::State;
using Full = aft::mapCullingHelpers::FullMarginalizer;
using Simple = aft::mapCullingHelpers::SimpleMarginalizer;

constexpr double DAMPING = 1e-8; // the marginalisers' default constant

// Key frames 1..n with VIO factors between neighbours.
struct Chain {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    std::map<int, State> states; // as stored, by id
    std::map<std::pair<int, int>, slam::VioFactorPayload> factors;
    std::mt19937 random{29};

    explicit Chain(int n) {
        for (int id = 1; id <= n; ++id) {
            key_frame_factors::addKeyFrame(*map, id, 0.5 * id, key_frame_factors::randomState(random));
            states[id] = key_frame_factors::stateOf(*map, id);
            if (id == 1) continue;
            map->setPreviousKeyFrame(id, id - 1);
            setLink(id - 1, id, key_frame_factors::randomVioFactor(states[id - 1], states[id], random));
        }
    }
    void setLink(int a, int b, const slam::VioFactorPayload &f) {
        factors[{a, b}] = f;
        map->addOdometryLink(a, b) = slam::OdometryLink::fromVioFactor(f);
    }
    // A square-root prior on one key frame, linearised at its stored values.
    solver::MarginalPrior priorOn(int id) {
        std::normal_distribution<double> normal;
        solver::MarginalPrior prior;
        prior.form = 1;
        prior.matrix = Eigen::MatrixXd::Zero(15, 15);
        for (int c = 0; c < 15; ++c) {
            for (int r = 0; r < c; ++r) prior.matrix(r, c) = 0.2 * normal(random);
            prior.matrix(c, c) = 1.5 + std::abs(normal(random));
        }
        prior.vector = Eigen::VectorXd::NullaryExpr(15, [&] { return 0.3 * normal(random); });
        prior.linearizationPoint.resize(16);
        const State &s = states[id];
        prior.linearizationPoint << s.position, s.orientation, s.speedBias;
        return prior;
    }
    ChainTerm linkTerm(int a, int b, int indexA, int indexB, const State &stateA, const State &stateB) const {
        return {indexA, indexB, key_frame_factors::lineariseVioFactor(factors.at({a, b}), stateA, stateB)};
    }
};

ChainTerm priorTerm(const solver::MarginalPrior &prior, int index) { return {index, -1, {prior.vector, prior.matrix}}; }

// The map's prior, a square-root form U, r0, against the marginal it should
// hold: UᵀU is the information and Uᵀr0 the gradient at the linearisation.
void expectPriorMatches(const solver::MarginalPrior &prior, const key_frame_factors::Marginal &expected,
                        const std::string &what) {
    ASSERT_EQ(prior.form, 1) << what;
    const Eigen::MatrixXd u = prior.matrix;
    EXPECT_LT(key_frame_factors::relativeDifference(u.transpose() * u, expected.information), 1e-6) << what;
    EXPECT_LT(key_frame_factors::relativeDifference(u.transpose() * prior.vector, expected.gradient), 1e-6) << what;
}

std::vector<slam::VariableId> keyFrames(std::initializer_list<int> ids) {
    std::vector<slam::VariableId> out;
    for (int id : ids) out.push_back({slam::VariableId::KEY_FRAME, id});
    return out;
}

std::set<int> keyFrameIds(const slam::Map &map) {
    std::set<int> ids;
    for (const slam::KeyFrame &k : map.keyFrames()) ids.insert(k.id);
    return ids;
}

std::set<std::pair<int, int>> linkPairs(const slam::Map &map) {
    std::set<std::pair<int, int>> pairs;
    for (const auto &entry : map.odometryLinks()) pairs.insert(entry.first);
    return pairs;
}

TEST(SimpleMarginalizer, LeavesThePriorOfTheSchurComplementOverExactlyTheSuccessor) {
    Chain chain(3);
    const solver::MarginalPrior old = chain.priorOn(1);
    chain.map->setDensePrior(old, keyFrames({1}));
    auto marginalizer = Simple::build(parametersWithoutTiltPrior());
    ASSERT_TRUE(marginalizer->marginalize(*chain.map, 1, 2, 3));

    EXPECT_EQ(keyFrameIds(*chain.map), (std::set<int>{2, 3}));
    EXPECT_EQ(linkPairs(*chain.map), (std::set<std::pair<int, int>>{{2, 3}}));
    EXPECT_EQ(chain.map->densePriorVariables(), keyFrames({2}));
    const key_frame_factors::Marginal expected = key_frame_factors::denseMarginal(
        {priorTerm(old, 0), chain.linkTerm(1, 2, 0, 1, chain.states[1], chain.states[2])}, 2, {1}, DAMPING);
    expectPriorMatches(chain.map->densePrior(), expected, "prior over 2");
}

TEST(SimpleMarginalizer, LeavesOutTheSuccessorsOwnPriorsWhichStayInTheWindow) {
    // A prior of the successor's own (a still scene's zero velocity, the
    // odometry's pose) is still applied to it after the removal: folded into
    // the new prior as well, it would be counted twice, and again at every
    // later marginalisation.
    struct OwnPrior {
        const char *name;
        slam::KeyFramePrior::Kind kind;
    };
    const OwnPrior ownPriors[] = {{"velocity", slam::KeyFramePrior::VELOCITY},
                                  {"odometry pose", slam::KeyFramePrior::ODOMETRY_POSE}};
    for (const OwnPrior &own : ownPriors) {
        Chain chain(3);
        const solver::MarginalPrior old = chain.priorOn(1);
        chain.map->setDensePrior(old, keyFrames({1}));
        chain.map->addKeyFramePrior(2).kind = own.kind;
        auto marginalizer = Simple::build(parametersWithoutTiltPrior());
        ASSERT_TRUE(marginalizer->marginalize(*chain.map, 1, 2, 3)) << own.name;

        ASSERT_NE(chain.map->keyFramePrior(2, own.kind), nullptr) << own.name;
        const key_frame_factors::Marginal expected = key_frame_factors::denseMarginal(
            {priorTerm(old, 0), chain.linkTerm(1, 2, 0, 1, chain.states[1], chain.states[2])}, 2, {1}, DAMPING);
        expectPriorMatches(chain.map->densePrior(), expected, own.name);
    }
}

// Links the solver refuses (coefficients beyond 1e20) and links that leave
// the successor without information (the prior cannot be factorised).
struct FailingLink {
    const char *name;
    double scale;
    bool warned;
};
const FailingLink FAILING_LINKS[] = {{"huge", 1e12, true}, {"empty", 0.0, false}};

// Runs a removal that must fail; true when it printed the warning of a
// marginalisation the solver refused.
bool failsWarning(const std::function<bool()> &removal, const char *name) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(removal()) << name;
    const std::string warnings = testing::internal::GetCapturedStderr();
    return warnings.find("Orvanta WARN: unexpected permanent marginalization failure\n") != std::string::npos;
}

slam::VioFactorPayload scaled(slam::VioFactorPayload f, double scale) {
    for (double &x : f.sqrtInformation) x *= scale;
    for (double &x : f.offset) x *= scale;
    return f;
}

TEST(SimpleMarginalizer, AFailureKeepsTheKeyFrameAndTheOldPrior) {
    for (const FailingLink &failing : FAILING_LINKS) {
        Chain chain(3);
        chain.setLink(1, 2, scaled(chain.factors[{1, 2}], failing.scale));
        const solver::MarginalPrior old = chain.priorOn(1);
        chain.map->setDensePrior(old, keyFrames({1}));
        auto marginalizer = Simple::build(parametersWithoutTiltPrior());
        EXPECT_EQ(failsWarning([&] { return marginalizer->marginalize(*chain.map, 1, 2, 3); }, failing.name),
                  failing.warned)
            << failing.name;
        EXPECT_EQ(keyFrameIds(*chain.map), (std::set<int>{1, 2, 3})) << failing.name;
        EXPECT_EQ(linkPairs(*chain.map), (std::set<std::pair<int, int>>{{1, 2}, {2, 3}})) << failing.name;
        ASSERT_EQ(chain.map->densePriorVariables(), keyFrames({1})) << failing.name;
        EXPECT_EQ(chain.map->densePrior().matrix, old.matrix) << failing.name;
        EXPECT_EQ(chain.map->densePrior().vector, old.vector) << failing.name;
    }
}

odometry::Parameters firstEstimateParameters() {
    odometry::Parameters p = parametersWithoutTiltPrior();
    p.slam.marginalPriorFirstEstimates = true;
    return p;
}

// Stores a key frame away from where the chain built it, as the window's
// optimisation leaves it after its prior was made.
State moveAway(Chain &chain, int id) {
    key_frame_factors::setState(*chain.map, id, key_frame_factors::randomState(chain.random));
    return key_frame_factors::stateOf(*chain.map, id);
}

TEST(SimpleMarginalizer, WithFirstEstimatesLinearisesTheLeavingKeyFrameWhereItsPriorWas) {
    // The prior over 1 was linearised at the chain's state of 1; the window
    // has moved 1 since. The new prior over 2 is the Schur complement of the
    // old prior and the link, the link taken at 1's first estimate (where
    // the old prior's Jacobian was) and at 2 where it stands now. Taken at
    // 1's moved state instead, it differs.
    Chain chain(3);
    const solver::MarginalPrior old = chain.priorOn(1);
    chain.map->setDensePrior(old, keyFrames({1}));
    const State moved = moveAway(chain, 1);
    auto marginalizer = Simple::build(firstEstimateParameters());
    ASSERT_TRUE(marginalizer->marginalize(*chain.map, 1, 2, 3));

    EXPECT_EQ(keyFrameIds(*chain.map), (std::set<int>{2, 3}));
    const key_frame_factors::Marginal expected = key_frame_factors::denseMarginal(
        {priorTerm(old, 0), chain.linkTerm(1, 2, 0, 1, chain.states[1], chain.states[2])}, 2, {1}, DAMPING);
    expectPriorMatches(chain.map->densePrior(), expected, "prior over 2");
    // The kept key frames stay where the window had them.
    for (int id : {2, 3}) {
        const State now = key_frame_factors::stateOf(*chain.map, id);
        EXPECT_EQ(now.position, chain.states[id].position) << id;
        EXPECT_EQ(now.orientation, chain.states[id].orientation) << id;
        EXPECT_EQ(now.speedBias, chain.states[id].speedBias) << id;
    }
    const key_frame_factors::Marginal atMoved = key_frame_factors::denseMarginal(
        {priorTerm(old, 0), chain.linkTerm(1, 2, 0, 1, moved, chain.states[2])}, 2, {1}, DAMPING);
    EXPECT_GT(key_frame_factors::relativeDifference(atMoved.information, expected.information), 1e-3);
}

TEST(SimpleMarginalizer, AFailureWithFirstEstimatesLeavesTheKeyFrameWhereTheWindowHadIt) {
    for (const FailingLink &failing : FAILING_LINKS) {
        Chain chain(3);
        chain.setLink(1, 2, scaled(chain.factors[{1, 2}], failing.scale));
        chain.map->setDensePrior(chain.priorOn(1), keyFrames({1}));
        const State moved = moveAway(chain, 1);
        auto marginalizer = Simple::build(firstEstimateParameters());
        failsWarning([&] { return marginalizer->marginalize(*chain.map, 1, 2, 3); }, failing.name);
        ASSERT_EQ(keyFrameIds(*chain.map), (std::set<int>{1, 2, 3})) << failing.name;
        const State now = key_frame_factors::stateOf(*chain.map, 1);
        EXPECT_EQ(now.position, moved.position) << failing.name;
        EXPECT_EQ(now.orientation, moved.orientation) << failing.name;
        EXPECT_EQ(now.speedBias, moved.speedBias) << failing.name;
    }
}

TEST(FullMarginalizer, MarginalisesAtFirstEstimatesAndCopiesThePriorToTheMap) {
    Chain chain(4);
    auto marginalizer = Full::build(parametersWithoutTiltPrior());
    const int anchor = 3;
    ASSERT_TRUE(marginalizer->marginalize(*chain.map, 1, 2, anchor));

    // Key frame 2 entered the first-estimate map with its link to 1.
    const slam::Map &fej = marginalizer->firstEstimateMap();
    EXPECT_EQ(keyFrameIds(fej), (std::set<int>{2}));
    EXPECT_TRUE(linkPairs(fej).empty());
    EXPECT_EQ(keyFrameIds(*chain.map), (std::set<int>{2, 3, 4}));
    EXPECT_EQ(linkPairs(*chain.map), (std::set<std::pair<int, int>>{{2, 3}, {3, 4}}));
    EXPECT_EQ(chain.map->densePriorVariables(), keyFrames({2}));
    EXPECT_EQ(fej.densePriorVariables(), keyFrames({2}));
    const key_frame_factors::Marginal first = key_frame_factors::denseMarginal(
        {chain.linkTerm(1, 2, 0, 1, chain.states[1], chain.states[2])}, 2, {1}, DAMPING);
    expectPriorMatches(chain.map->densePrior(), first, "first marginalisation");
    const solver::MarginalPrior firstPrior = chain.map->densePrior();

    // Optimisation moves key frames 2 and 3 of the map; the first-estimate
    // map keeps 2 where it entered, and 3 enters at its new values.
    std::mt19937 random(2);
    const State firstTwo = chain.states[2];
    for (int id : {2, 3}) {
        State moved = key_frame_factors::randomState(random);
        key_frame_factors::addKeyFrame(*chain.map, id, 0.5 * id, moved);
        chain.states[id] = key_frame_factors::stateOf(*chain.map, id);
    }
    chain.map->setPreviousKeyFrame(3, 2);
    chain.map->setPreviousKeyFrame(4, 3);
    const State firstThree = chain.states[3];
    ASSERT_TRUE(marginalizer->marginalize(*chain.map, 2, 3, anchor));
    EXPECT_EQ(keyFrameIds(marginalizer->firstEstimateMap()), (std::set<int>{3}));
    EXPECT_EQ(keyFrameIds(*chain.map), (std::set<int>{3, 4}));
    EXPECT_EQ(linkPairs(*chain.map), (std::set<std::pair<int, int>>{{3, 4}}));
    EXPECT_EQ(chain.map->densePriorVariables(), keyFrames({3}));

    // The reference: the first prior (over 2 at its first estimate) and the
    // link 2-3 linearised there.
    const key_frame_factors::Marginal second = key_frame_factors::denseMarginal(
        {priorTerm(firstPrior, 0), chain.linkTerm(2, 3, 0, 1, firstTwo, firstThree)}, 2, {1}, DAMPING);
    expectPriorMatches(chain.map->densePrior(), second, "second marginalisation");
    const Eigen::VectorXd point = chain.map->densePrior().linearizationPoint;
    ASSERT_EQ(point.size(), 16);
    EXPECT_EQ(Eigen::Vector3d(point.head<3>()), firstThree.position);
}

TEST(FullMarginalizer, MarginalisingTheAnchorKeepsItsNewerLinkInThePrior) {
    // Without SLAM the anchor is a window position and may be the key frame
    // that leaves; dropping its link to the successor would leave the newer
    // key frames tied to nothing older.
    Chain chain(4);
    auto marginalizer = Full::build(parametersWithoutTiltPrior());
    ASSERT_TRUE(marginalizer->marginalize(*chain.map, 2, 3, 2));
    EXPECT_EQ(keyFrameIds(marginalizer->firstEstimateMap()), (std::set<int>{1, 3}));
    EXPECT_EQ(keyFrameIds(*chain.map), (std::set<int>{1, 3, 4}));
    EXPECT_EQ(linkPairs(*chain.map), (std::set<std::pair<int, int>>{{3, 4}}));
    EXPECT_EQ(chain.map->densePriorVariables(), keyFrames({1, 3}));
    const key_frame_factors::Marginal expected =
        key_frame_factors::denseMarginal({chain.linkTerm(1, 2, 0, 1, chain.states[1], chain.states[2]),
                                          chain.linkTerm(2, 3, 1, 2, chain.states[2], chain.states[3])},
                                         3, {0, 2}, DAMPING);
    expectPriorMatches(chain.map->densePrior(), expected, "the anchor marginalised");
}

TEST(FullMarginalizer, MovesTheCovisibleKeyFramesUpToTheAnchorWithTheSharedPoints) {
    Chain chain(5);
    key_frame_factors::addNormalizedCamera(*chain.map);
    key_frame_factors::addSeenPoint(*chain.map, 100, {1, 3, 5});
    auto marginalizer = Full::build(parametersWithoutTiltPrior());
    ASSERT_TRUE(marginalizer->marginalize(*chain.map, 1, 2, 3));

    // 2 follows 1 by a link, 3 shares a point with it; 5 is newer than the
    // anchor. Links between moved key frames leave the map with them.
    const slam::Map &fej = marginalizer->firstEstimateMap();
    EXPECT_EQ(keyFrameIds(fej), (std::set<int>{2, 3}));
    EXPECT_EQ(fej.densePriorVariables(), keyFrames({2, 3}));
    EXPECT_EQ(chain.map->densePriorVariables(), keyFrames({2, 3}));
    EXPECT_EQ(keyFrameIds(*chain.map), (std::set<int>{2, 3, 4, 5}));
    EXPECT_EQ(linkPairs(*chain.map), (std::set<std::pair<int, int>>{{3, 4}, {4, 5}}));
    // The point stays where it was first copied, without observations (the
    // prior holds them, 3's with 1's); the map keeps only the observations of
    // key frames outside the first-estimate map.
    ASSERT_TRUE(fej.hasMapPoint(100));
    EXPECT_EQ(fej.mapPointObservationCount(100), 0u);
    EXPECT_EQ(chain.map->sortedObservingKeyFrames(100), (std::vector<int>{5}));
    EXPECT_EQ(fej.cameraCount(), 1u);
}

TEST(FullMarginalizer, AFailureLeavesBothMapsAsTheyWere) {
    for (const FailingLink &failing : FAILING_LINKS) {
        Chain chain(4);
        chain.setLink(2, 3, scaled(chain.factors[{2, 3}], failing.scale));
        auto marginalizer = Full::build(parametersWithoutTiltPrior());
        ASSERT_TRUE(marginalizer->marginalize(*chain.map, 1, 2, 3)) << failing.name;
        const solver::MarginalPrior prior = chain.map->densePrior();
        const slam::Map &fej = marginalizer->firstEstimateMap();
        const solver::MarginalPrior fejPrior = fej.densePrior();

        EXPECT_EQ(failsWarning([&] { return marginalizer->marginalize(*chain.map, 2, 3, 3); }, failing.name),
                  failing.warned)
            << failing.name;

        EXPECT_EQ(keyFrameIds(*chain.map), (std::set<int>{2, 3, 4})) << failing.name;
        EXPECT_EQ(linkPairs(*chain.map), (std::set<std::pair<int, int>>{{2, 3}, {3, 4}})) << failing.name;
        EXPECT_EQ(chain.map->densePriorVariables(), keyFrames({2})) << failing.name;
        EXPECT_EQ(chain.map->densePrior().matrix, prior.matrix) << failing.name;
        EXPECT_EQ(keyFrameIds(fej), (std::set<int>{2})) << failing.name;
        EXPECT_TRUE(linkPairs(fej).empty()) << failing.name;
        EXPECT_EQ(fej.densePriorVariables(), keyFrames({2})) << failing.name;
        EXPECT_EQ(fej.densePrior().matrix, fejPrior.matrix) << failing.name;
        EXPECT_EQ(chain.map->keyFrame(2, false).previous, nullptr) << failing.name;
    }
}

TEST(FullMarginalizer, ResetFromMapKeepsThePriorsKeyFramesAndDropsWhatIsOlder) {
    Chain chain(9);
    solver::MarginalPrior pair;
    pair.form = 1;
    pair.matrix = Eigen::MatrixXd::Identity(30, 30);
    pair.vector = Eigen::VectorXd::Zero(30);
    pair.linearizationPoint = Eigen::VectorXd::Zero(32);
    auto marginalizer = Full::build(parametersWithoutTiltPrior());
    // Something in the first-estimate map beforehand.
    ASSERT_TRUE(marginalizer->marginalize(*chain.map, 1, 2, 3));
    chain.map->clearDensePrior();
    chain.map->setDensePrior(pair, keyFrames({5, 6}));
    marginalizer->resetFromMap(*chain.map);

    EXPECT_EQ(keyFrameIds(*chain.map), (std::set<int>{5, 6, 7, 8, 9}));
    EXPECT_EQ(linkPairs(*chain.map), (std::set<std::pair<int, int>>{{6, 7}, {7, 8}, {8, 9}}));
    const slam::Map &fej = marginalizer->firstEstimateMap();
    EXPECT_EQ(keyFrameIds(fej), (std::set<int>{5, 6}));
    EXPECT_EQ(fej.densePriorVariables(), chain.map->densePriorVariables());
    EXPECT_EQ(fej.densePrior().matrix, chain.map->densePrior().matrix);
    EXPECT_EQ(fej.keyFrame(6, false).pose.matrix(), chain.map->keyFrame(6, false).pose.matrix());
    EXPECT_EQ(fej.speedAndBias(5).velocity, chain.map->speedAndBias(5).velocity);
}

} // namespace
