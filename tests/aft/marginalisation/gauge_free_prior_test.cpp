// A dense prior left by marginalising the oldest key frame of an inertial
// window: where the window sits in the world (position, heading) is fixed by
// no factor, so with the gauge-free setting the prior must neither hold nor
// pull those directions, while what it says about the rest is the Schur
// complement of the factors conditioned on the gauge. Where every factor is
// satisfied, the prior has neither residual nor gradient, with or without it.

#include "aft/marginalisation/key_frame_factors.h"
#include "aft/marginalisation/marginalizers.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "solver/marginalisation/gauge_free_prior.h"
#include "solver/marginalisation/marginal_prior_finalisation.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>

#include <cmath>
#include <functional>
#include <random>

namespace {

using key_frame_factors::State;

constexpr double GAUGE_DAMPING = 1e-8; // the marginalisers' default constant

odometry::Parameters gaugeTestParameters(bool gaugeFree, bool firstEstimates = false) {
    odometry::Parameters p = key_frame_factors::parametersWithoutTiltPrior();
    p.slam.gaugeFreeMarginalPrior = gaugeFree;
    p.slam.marginalPriorFirstEstimates = firstEstimates;
    return p;
}

Eigen::VectorXd ambientOf(const State &s) {
    Eigen::VectorXd x(16);
    x << s.position, s.orientation, s.speedBias;
    return x;
}

// Moves a key frame's stored values a little, as the window's optimisation
// does between two marginalisations.
void nudge(slam::Map &map, int id, std::mt19937 &random) {
    std::normal_distribution<double> normal;
    const auto v = [&](double sigma) {
        return Eigen::Vector3d(normal(random), normal(random), normal(random)) * sigma;
    };
    slam::KeyFrame &k = map.keyFrame(id, true);
    const Eigen::Vector3d turn = v(0.01);
    const Eigen::Quaterniond q =
        k.pose.rotation() * Eigen::Quaterniond(Eigen::AngleAxisd(turn.norm(), turn.normalized()));
    k.pose = util::SE3d::fromTranslationQuaternion(k.pose.translation() + v(0.01), q.normalized());
    slam::SpeedAndBias &b = map.speedAndBias(id);
    b.velocity += v(0.02);
    b.accelerometerBias += v(0.01);
}

// Marginalises 1 into 2, lets the window move, then marginalises 2 into 3.
std::unique_ptr<slam::Map> twoMarginalisations(bool gaugeFree) {
    auto map = key_frame_factors::circleWindow();
    std::mt19937 random(11);
    auto marginalizer = aft::mapCullingHelpers::SimpleMarginalizer::build(gaugeTestParameters(gaugeFree));
    EXPECT_TRUE(marginalizer->marginalize(*map, 1, 2, 4));
    for (int id = 2; id <= 4; ++id) nudge(*map, id, random);
    EXPECT_TRUE(marginalizer->marginalize(*map, 2, 3, 4));
    return map;
}

// Information along each gauge direction, per unit of the direction's
// length and of the prior's largest diagonal entry.
Eigen::Vector4d relativeGaugeInformation(const solver::MarginalPrior &prior) {
    const Eigen::MatrixXd u = prior.matrix.triangularView<Eigen::Upper>();
    const Eigen::MatrixXd n = solver::gaugeDirections(prior.linearizationPoint);
    const double largest = (u.transpose() * u).diagonal().maxCoeff();
    Eigen::Vector4d out;
    for (int i = 0; i < 4; ++i) out(i) = (u * n.col(i)).squaredNorm() / (n.col(i).squaredNorm() * largest);
    return out;
}

TEST(GaugeDirections, AreStepsThatLeaveAGaugeFreeFactorUnchanged) {
    // The VIO factor between two key frames does not change under a common
    // translation or a common turn about the world z axis.
    std::mt19937 random(5);
    for (int trial = 0; trial < 4; ++trial) {
        const State a = key_frame_factors::randomState(random), b = key_frame_factors::randomState(random);
        const slam::VioFactorPayload f = key_frame_factors::randomVioFactor(a, b, random);
        const key_frame_factors::Linearisation l = key_frame_factors::lineariseVioFactor(f, a, b);
        Eigen::VectorXd both(32);
        both << ambientOf(a), ambientOf(b);
        const Eigen::MatrixXd n = solver::gaugeDirections(both);
        ASSERT_EQ(n.rows(), 30);
        ASSERT_EQ(n.cols(), 4);
        EXPECT_LT((l.jacobian * n).cwiseAbs().maxCoeff(), 1e-6 * l.jacobian.cwiseAbs().maxCoeff()) << trial;
    }
    EXPECT_EQ(solver::gaugeDirections(Eigen::VectorXd::Zero(7)).size(), 0);
}

TEST(SimpleMarginalizer, AGaugeFreePriorIsTheSchurComplementConditionedOnTheGauge) {
    auto map = key_frame_factors::circleWindow();
    const State k = key_frame_factors::stateOf(*map, 1), s = key_frame_factors::stateOf(*map, 2);
    solver::ProblemAdapter::ResidualBlock::RecoveredImuFactor term;
    term.factor = map->odometryLink(1, 2).recoveredImuFactor;
    const key_frame_factors::Marginal schur =
        key_frame_factors::denseMarginal({{0, 1, key_frame_factors::linearise(term, 15, k, s)}}, 2, {1}, GAUGE_DAMPING);

    auto marginalizer = aft::mapCullingHelpers::SimpleMarginalizer::build(gaugeTestParameters(true));
    ASSERT_TRUE(marginalizer->marginalize(*map, 1, 2, 4));

    // Dense reference: the Schur complement projected off the gauge
    // directions, the damping's share put back on the diagonal.
    const Eigen::MatrixXd n = solver::gaugeDirections(ambientOf(s));
    const Eigen::MatrixXd p = Eigen::MatrixXd::Identity(15, 15) - n * (n.transpose() * n).ldlt().solve(n.transpose());
    Eigen::MatrixXd information = p * schur.information * p;
    information.diagonal() += schur.information.diagonal() * (GAUGE_DAMPING / (1 + GAUGE_DAMPING));
    const Eigen::VectorXd gradient = p * schur.gradient;

    const solver::MarginalPrior &prior = map->densePrior();
    ASSERT_EQ(prior.form, 1);
    const Eigen::MatrixXd u = prior.matrix.triangularView<Eigen::Upper>();
    EXPECT_LT(key_frame_factors::relativeDifference(u.transpose() * u, information), 1e-6);
    EXPECT_LT((u.transpose() * prior.vector - gradient).cwiseAbs().maxCoeff(), 1e-6 * (1 + gradient.norm()));
}

TEST(SimpleMarginalizer, AGaugeFreePriorGainsNoHeadingOrPositionAsTheWindowMoves) {
    // The window moves between marginalisations, so the prior over the next
    // key frame is evaluated away from where it was built, where its own
    // gauge directions no longer line up with the current ones. Left as it
    // is, the next prior holds heading information no measurement gave.
    auto map = twoMarginalisations(true);
    const solver::MarginalPrior &prior = map->densePrior();
    ASSERT_EQ(map->densePriorVariables().size(), 1u);
    EXPECT_LT(relativeGaugeInformation(prior).maxCoeff(), 1e-7) << relativeGaugeInformation(prior).transpose();
    // Nor does it pull along them: no gradient there at its linearisation.
    const Eigen::MatrixXd u = prior.matrix.triangularView<Eigen::Upper>();
    const Eigen::VectorXd gradient = u.transpose() * prior.vector;
    const Eigen::MatrixXd n = solver::gaugeDirections(prior.linearizationPoint);
    EXPECT_LT((n.transpose() * gradient).cwiseAbs().maxCoeff(), 1e-9 * gradient.norm() * n.norm());
}

// A prior on key frame 1 as an earlier gauge-free marginalisation leaves it:
// informative in every direction but the gauge's at 1's state, and satisfied
// there.
solver::MarginalPrior gaugeFreePriorOnFirst(const slam::Map &map) {
    solver::MarginalPrior prior;
    prior.form = 0;
    prior.linearizationPoint = ambientOf(key_frame_factors::stateOf(map, 1));
    Eigen::Matrix<double, 15, 1> sigma;
    sigma << Eigen::Vector3d::Constant(0.02), Eigen::Vector3d::Constant(0.005), Eigen::Vector3d::Constant(0.05),
        Eigen::Vector3d::Constant(1e-3), Eigen::Vector3d::Constant(0.02);
    prior.matrix = sigma.cwiseInverse().cwiseAbs2().asDiagonal();
    prior.vector = Eigen::VectorXd::Zero(15);
    EXPECT_TRUE(solver::conditionOnGauge(prior, 0.0));
    EXPECT_TRUE(solver::finalizeSemidefiniteMarginalPrior(prior, 0.0));
    return prior;
}

TEST(SimpleMarginalizer, WithFirstEstimatesThePriorGainsNoHeadingOrPositionAsTheWindowMoves) {
    // The window starts with a prior that says nothing about where it sits
    // and is not conditioned on the gauge afterwards. The leaving key frame's
    // link taken where its prior was linearised sees the prior's gauge, so
    // their Schur complement has none to pass on (rounding only); taken where
    // the window has moved the key frame since (centimetres and 10 mrad
    // here), the next prior holds heading and position information that no
    // factor gave: little (a few 1e-9 of the prior's largest), but not
    // rounding.
    double gained[2] = {};
    for (bool firstEstimates : {false, true}) {
        auto map = key_frame_factors::circleWindow();
        map->setDensePrior(gaugeFreePriorOnFirst(*map), {{slam::VariableId::KEY_FRAME, 1}});
        std::mt19937 random(11);
        auto marginalizer =
            aft::mapCullingHelpers::SimpleMarginalizer::build(gaugeTestParameters(false, firstEstimates));
        for (int k = 1; k <= 3; ++k) {
            for (int id = k; id <= 4; ++id) nudge(*map, id, random);
            ASSERT_TRUE(marginalizer->marginalize(*map, k, k + 1, 4)) << k;
        }
        const solver::MarginalPrior &prior = map->densePrior();
        ASSERT_EQ(map->densePriorVariables().size(), 1u);
        gained[firstEstimates] = relativeGaugeInformation(prior).maxCoeff();
        if (!firstEstimates) continue;
        const Eigen::MatrixXd u = prior.matrix.triangularView<Eigen::Upper>();
        const Eigen::VectorXd gradient = u.transpose() * prior.vector;
        const Eigen::MatrixXd n = solver::gaugeDirections(prior.linearizationPoint);
        EXPECT_LT((n.transpose() * gradient).cwiseAbs().maxCoeff(), 1e-9 * gradient.norm() * n.norm());
    }
    EXPECT_GT(gained[0], 1e-11);
    EXPECT_LT(gained[1], 1e-18);
}

// Two key frames that the IMU link between them holds exactly: the first at
// the known motion's state without biases (the readings have none), the
// second where the pre-integrated readings carry it.
std::unique_ptr<slam::Map> exactlyLinkedPair() {
    const double t0 = 0.5, t1 = 1.0;
    auto integrator = aft::ImuPreIntegrator::build(imu_motion::noiseRecord());
    imu_motion::integrateMotion(*integrator, imu_motion::CircleMotion(), t0, 1.0 / 200,
                                int(std::lround((t1 - t0) * 200)));
    solver::NonLinearRecoveredImuFactor factor;
    integrator->writeRecoveredImuFactor(factor);
    util::SE3d pose;
    Eigen::Matrix<double, 9, 1> speedBias;
    integrator->currentState(pose, speedBias.data());

    State first;
    const imu_motion::TrueState truth = imu_motion::CircleMotion().at(t0);
    first.position = truth.position;
    first.orientation = truth.orientation.coeffs();
    first.speedBias = Eigen::Matrix<double, 9, 1>(imu_motion::speedBiasOf(truth).data());
    State second;
    second.position = pose.translation();
    second.orientation = pose.rotation().coeffs();
    second.speedBias = speedBias;

    std::unique_ptr<slam::Map> map = slam::Map::build();
    key_frame_factors::addKeyFrame(*map, 1, t0, first);
    key_frame_factors::addKeyFrame(*map, 2, t1, second);
    map->setPreviousKeyFrame(2, 1);
    map->addOdometryLink(1, 2) = slam::OdometryLink::fromRecoveredImuFactor(factor);
    return map;
}

TEST(SimpleMarginalizer, LeavesAPriorWithoutResidualOrGradientAtTheTruth) {
    // Every factor of the slice is satisfied, so what the prior says about
    // the successor must be satisfied where it stands: a residual left there
    // would pull the window off the truth at every marginalisation.
    for (bool gaugeFree : {false, true}) {
        auto map = exactlyLinkedPair();
        // The tilt prior of the first key frame is weighed as usual here.
        odometry::Parameters p;
        p.slam.gaugeFreeMarginalPrior = gaugeFree;
        auto marginalizer = aft::mapCullingHelpers::SimpleMarginalizer::build(p);
        ASSERT_TRUE(marginalizer->marginalize(*map, 1, 2, 2)) << gaugeFree;

        const solver::MarginalPrior &prior = map->densePrior();
        ASSERT_EQ(prior.form, 1) << gaugeFree;
        EXPECT_EQ(prior.linearizationPoint, ambientOf(key_frame_factors::stateOf(*map, 2))) << gaugeFree;
        const Eigen::MatrixXd u = prior.matrix.triangularView<Eigen::Upper>();
        const double scale = u.cwiseAbs().maxCoeff();
        EXPECT_LT(prior.vector.cwiseAbs().maxCoeff(), 1e-6 * scale) << gaugeFree << "\n" << prior.vector.transpose();
        EXPECT_LT((u.transpose() * prior.vector).cwiseAbs().maxCoeff(), 1e-6 * scale * scale) << gaugeFree;
    }
}

TEST(SimpleMarginalizer, KeepsWhatTheSliceSaysAboutTheGaugeWhenAFactorMayHaveFixedIt) {
    // A prior over the oldest key frame that this marginaliser did not leave
    // (one built from absolute poses, say), or a pose prior on the key frame:
    // the gauge-free setting then changes nothing.
    struct Holder {
        const char *name;
        std::function<void(slam::Map &)> add;
    };
    const Holder holders[] = {
        {"outside prior",
         [](slam::Map &map) {
             solver::MarginalPrior held;
             held.form = 1;
             held.matrix = Eigen::MatrixXd::Identity(15, 15) * 100.0;
             held.vector = Eigen::VectorXd::Zero(15);
             held.linearizationPoint = ambientOf(key_frame_factors::stateOf(map, 1));
             map.setDensePrior(held, {{slam::VariableId::KEY_FRAME, 1}});
         }},
        {"pose prior", [](slam::Map &map) { map.addKeyFramePrior(1).kind = slam::KeyFramePrior::ABSOLUTE_POSE; }},
    };
    for (const Holder &holder : holders) {
        solver::MarginalPrior priors[2];
        for (bool gaugeFree : {false, true}) {
            auto map = key_frame_factors::circleWindow();
            holder.add(*map);
            auto marginalizer = aft::mapCullingHelpers::SimpleMarginalizer::build(gaugeTestParameters(gaugeFree));
            ASSERT_TRUE(marginalizer->marginalize(*map, 1, 2, 4)) << holder.name;
            priors[gaugeFree] = map->densePrior();
        }
        EXPECT_EQ(priors[1].matrix, priors[0].matrix) << holder.name;
        EXPECT_EQ(priors[1].vector, priors[0].vector) << holder.name;
    }
}

} // namespace
