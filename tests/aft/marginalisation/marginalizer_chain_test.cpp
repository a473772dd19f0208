// The marginalisers run as the window runs them: the oldest key frame of a
// chain with exact IMU links goes into the prior, again and again, while the
// window keeps moving its key frames. Against ground truth: the prior
// must hold only what the factors gave, so it neither pulls the window off
// the truth nor differs from the dense Schur complement of the whole chain.

#include "aft/imu/imu_pre_integrator.h"
#include "aft/marginalisation/key_frame_factors.h"
#include "aft/marginalisation/marginalizers.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "solver/terms/quaternion_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <map>
#include <memory>
#include <random>
#include <vector>

namespace marginalizer_chain {

using key_frame_factors::State;

constexpr double T0 = 0.3, SPAN = 0.1, RATE = 200;
constexpr int KEY_FRAMES = 8;
const Eigen::Vector3d GYRO_BIAS(0.01, -0.02, 0.005), ACC_BIAS(0.1, 0.05, -0.08);

double timeOf(int id) { return T0 + SPAN * (id - 1); }

// Pre-integrated over the known motion's readings (with the biases above)
// from `start`, the estimate the window holds when the interval begins;
// `end`, when given, receives where the integration carries `start`.
solver::NonLinearRecoveredImuFactor preIntegrated(const State &start, int id, State *end = nullptr) {
    auto integrator = aft::ImuPreIntegrator::build(imu_motion::noiseRecord());
    integrator->reset(util::SE3d::fromTranslationQuaternion(start.position, Eigen::Quaterniond(start.orientation)),
                      start.speedBias.data());
    const imu_motion::CircleMotion motion;
    for (int k = 0; k < int(SPAN * RATE); ++k) {
        std::array<float, 6> reading = motion.reading(timeOf(id) + k / RATE);
        for (int i = 0; i < 3; ++i) {
            reading[i] += float(GYRO_BIAS(i));
            reading[3 + i] += float(ACC_BIAS(i));
        }
        integrator->integrate(1.0 / RATE, reading);
    }
    solver::NonLinearRecoveredImuFactor factor;
    integrator->writeRecoveredImuFactor(factor);
    if (end) {
        util::SE3d pose;
        integrator->currentState(pose, end->speedBias.data());
        end->position = pose.translation();
        end->orientation = pose.rotation().coeffs();
    }
    return factor;
}

// The truth of each key frame: the first on the known motion, each next
// where the pre-integration of the exact readings carries it, so that every
// link is satisfied there (up to its linearisation).
std::map<int, State> chainTruth() {
    std::map<int, State> truth;
    const imu_motion::TrueState first = imu_motion::CircleMotion().at(timeOf(1));
    truth[1].position = first.position;
    truth[1].orientation = first.orientation.coeffs();
    truth[1].speedBias << first.velocity, GYRO_BIAS, ACC_BIAS;
    for (int id = 2; id <= KEY_FRAMES; ++id) preIntegrated(truth[id - 1], id - 1, &truth[id]);
    return truth;
}

// An estimate off the truth, as the window holds it before it has settled.
State estimateOf(const State &truth, double size, std::mt19937 &random) {
    std::normal_distribution<double> normal;
    const auto v = [&] { return Eigen::Vector3d(normal(random), normal(random), normal(random)); };
    State out = truth;
    out.position += size * v();
    const Eigen::Vector3d turn = 0.3 * size * v();
    out.orientation =
        (Eigen::Quaterniond(truth.orientation) * Eigen::Quaterniond(Eigen::AngleAxisd(turn.norm(), turn.normalized())))
            .coeffs();
    out.speedBias.head<3>() += size * v();
    out.speedBias.segment<3>(3) += 0.05 * size * v();
    out.speedBias.tail<3>() += 0.5 * size * v();
    return out;
}

// Key frames 1..KEY_FRAMES at estimates off the truth, each link
// pre-integrated from its older key frame's estimate, as the window makes
// them. The first key frame's odometry orientation is the true one: its tilt
// prior is satisfied at the truth too.
std::unique_ptr<slam::Map> chainAtEstimates(const std::map<int, State> &truth, double size, std::mt19937 &random) {
    auto map = slam::Map::build();
    for (int id = 1; id <= KEY_FRAMES; ++id) {
        key_frame_factors::addKeyFrame(*map, id, timeOf(id), estimateOf(truth.at(id), size, random));
        if (id == 1) continue;
        map->setPreviousKeyFrame(id, id - 1);
        map->addOdometryLink(id - 1, id) =
            slam::OdometryLink::fromRecoveredImuFactor(preIntegrated(key_frame_factors::stateOf(*map, id - 1), id - 1));
    }
    map->keyFrame(1, true).odometryPose =
        util::SE3d::fromTranslationQuaternion(truth.at(1).position, Eigen::Quaterniond(truth.at(1).orientation));
    return map;
}

Eigen::Matrix<double, 15, 1> tangentOffset(const State &x, const Eigen::VectorXd &linearizationPoint) {
    Eigen::Matrix<double, 15, 1> d;
    d.head<3>() = x.position - linearizationPoint.head<3>();
    d.segment<3>(3) =
        solver::rotationDifference<double>(x.orientation, Eigen::Vector4d(linearizationPoint.segment<4>(3)));
    d.tail<9>() = x.speedBias - linearizationPoint.tail<9>();
    return d;
}

// The prior's cost at a state of its key frame.
double priorCost(const solver::MarginalPrior &prior, const State &x) {
    return 0.5 * (prior.vector + prior.matrix * tangentOffset(x, prior.linearizationPoint)).squaredNorm();
}

// Either marginaliser as a removal of key frame k with successor k + 1; the
// anchor is the newest key frame, so the full one takes every removal.
struct Marginalizer {
    const char *name;
    std::function<std::function<bool(slam::Map &, int)>(const odometry::Parameters &)> build;
};
const Marginalizer MARGINALIZERS[] = {
    {"simple",
     [](const odometry::Parameters &p) {
         std::shared_ptr<aft::mapCullingHelpers::SimpleMarginalizer> m =
             aft::mapCullingHelpers::SimpleMarginalizer::build(p);
         return [m](slam::Map &map, int k) { return m->marginalize(map, k, k + 1, KEY_FRAMES); };
     }},
    {"full",
     [](const odometry::Parameters &p) {
         std::shared_ptr<aft::mapCullingHelpers::FullMarginalizer> m =
             aft::mapCullingHelpers::FullMarginalizer::build(p);
         return [m](slam::Map &map, int k) { return m->marginalize(map, k, k + 1, KEY_FRAMES); };
     }},
};

TEST(MarginalizerChain, LeavesPriorsThatTheTruthSatisfiesAsTheWindowMoves) {
    // Each marginalisation happens where the window's estimates stand, some
    // way off the truth, and the window moves its key frames again before
    // the next. The IMU links and the first key frame's tilt prior all hold
    // at the truth, so a prior made of them costs nothing there (but for
    // their curvature over the offsets). A prior that also claims the
    // estimates it was built at costs in proportion to the offsets, and
    // that claim grows with every marginalisation.
    for (const Marginalizer &kind : MARGINALIZERS) {
        for (double size : {0.01, 0.03}) {
            std::mt19937 random(17);
            const std::map<int, State> truth = chainTruth();
            auto map = chainAtEstimates(truth, size, random);
            odometry::Parameters parameters;
            parameters.core.gravity = imu_motion::GRAVITY;
            const auto marginalize = kind.build(parameters);
            for (int k = 1; k < KEY_FRAMES; ++k) {
                ASSERT_TRUE(marginalize(*map, k)) << kind.name << " " << size << " " << k;
                const solver::MarginalPrior &prior = map->densePrior();
                // The curvature's share grows with the offsets' fourth power.
                EXPECT_LT(priorCost(prior, truth.at(k + 1)), 1e-9 * std::pow(size / 0.01, 4))
                    << kind.name << ", size " << size << ", prior on " << k + 1;
                // The window settles somewhere else before the next removal.
                for (int id = k + 1; id <= KEY_FRAMES; ++id) {
                    const State moved = estimateOf(truth.at(id), size, random);
                    key_frame_factors::addKeyFrame(*map, id, timeOf(id), moved);
                    if (id > k + 1) map->setPreviousKeyFrame(id, id - 1);
                }
            }
        }
    }
}

TEST(SimpleMarginalizerChain, MarginalisingOneByOneGivesTheSchurComplementOfTheWholeChain) {
    // States left where they are: the prior over the last key frame left by
    // marginalising the others one at a time is the dense Schur complement
    // of every factor of the chain onto that key frame, at the same
    // linearisation points, no more and no less.
    std::mt19937 random(23);
    const std::map<int, State> truth = chainTruth();
    auto map = chainAtEstimates(truth, 0.01, random);
    std::vector<key_frame_factors::ChainTerm> terms;
    // A prior on the first key frame, of known information.
    solver::MarginalPrior first;
    first.form = 1;
    Eigen::Matrix<double, 15, 1> sigma;
    sigma << Eigen::Vector3d::Constant(0.02), Eigen::Vector3d::Constant(0.005), Eigen::Vector3d::Constant(0.05),
        Eigen::Vector3d::Constant(1e-3), Eigen::Vector3d::Constant(0.02);
    first.matrix = sigma.cwiseInverse().asDiagonal();
    const State start = key_frame_factors::stateOf(*map, 1);
    first.linearizationPoint.resize(16);
    first.linearizationPoint << start.position, start.orientation, start.speedBias;
    first.vector = -first.matrix * tangentOffset(truth.at(1), first.linearizationPoint);
    map->setDensePrior(first, {{slam::VariableId::KEY_FRAME, 1}});
    terms.push_back({0, -1, {first.vector, first.matrix}});
    for (int id = 2; id <= KEY_FRAMES; ++id) {
        solver::ProblemAdapter::ResidualBlock::RecoveredImuFactor link;
        link.factor = map->odometryLink(id - 1, id).recoveredImuFactor;
        terms.push_back({id - 2, id - 1,
                         key_frame_factors::linearise(link, 15, key_frame_factors::stateOf(*map, id - 1),
                                                      key_frame_factors::stateOf(*map, id))});
    }
    odometry::Parameters parameters;
    parameters.core.gravity = imu_motion::GRAVITY;
    auto marginalizer = aft::mapCullingHelpers::SimpleMarginalizer::build(parameters);
    for (int k = 1; k < KEY_FRAMES; ++k) ASSERT_TRUE(marginalizer->marginalize(*map, k, k + 1, -1)) << k;

    const key_frame_factors::Marginal expected = key_frame_factors::denseMarginal(terms, KEY_FRAMES, {KEY_FRAMES - 1});
    const solver::MarginalPrior &prior = map->densePrior();
    ASSERT_EQ(prior.form, 1);
    EXPECT_LT(key_frame_factors::relativeDifference(prior.matrix.transpose() * prior.matrix, expected.information),
              1e-6);
    EXPECT_LT(key_frame_factors::relativeDifference(prior.matrix.transpose() * prior.vector, expected.gradient), 1e-6);
}

} // namespace marginalizer_chain
