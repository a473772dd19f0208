/*
 * Checks what the filter does between setStationary(true) and the first sample after
 * setStationary(false). Samples at rest leave the pose frozen and are averaged, and the sample
 * that ends the rest applies the averaged reading as an update, provided averaging is on. Most
 * tests compare two filters or a before and after, since the effect shows as a difference in state
 * or covariance. The order of calls matters: a first sample starts the clock before the rest is
 * declared.
 */
#include "odometry/filter/ekf.h"

#include "filter_test_support.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <vector>

namespace {

const Eigen::Vector3d LEVEL_READING(0, 0, G);

// Accelerometer reading at rest for an orientation (w, x, y, z) that maps
// world into IMU coordinates.
Eigen::Vector3d restingReading(const Eigen::Vector4d &q) {
    const Eigen::Matrix3d worldToImu = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
    return worldToImu * LEVEL_READING;
}

// Clock start, a rest period over the given sample times, then one moving
// sample `endStep` after the last of them.
void restPeriod(odometry::EKF &filter, const std::vector<double> &times, double endStep, const Eigen::Vector3d &gyro,
                const Eigen::Vector3d &acc) {
    // This sample starts the clock, so the first interval at rest has a defined length. `times`
    // must not be empty, because the closing sample is placed relative to its last element.
    filter.processImu(0, gyro, acc);
    filter.setStationary(true);
    for (double t : times) filter.processImu(t, gyro, acc);
    filter.setStationary(false);
    filter.processImu(times.back() + endStep, gyro, acc);
}

TEST(Stationary, AveragingWithoutFrozenPropagationIsRefusedAtBuild) {
    odometry::Parameters p;
    p.core.useStationaryPrediction = false;
    // Averaging is on by default, so switching off the stationary prediction alone leaves a
    // combination that build refuses; with both off it builds.
    EXPECT_EQ(errorOf([&] { odometry::EKF::build(p); }), "Orvanta error: x:686");
    p.core.useStationaryImuAveraging = false;
    EXPECT_EQ(errorOf([&] { odometry::EKF::build(p); }), "<no exception>");
}

TEST(Stationary, LevelDeviceAtRestKeepsItsState) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    const Eigen::VectorXd x = filter->stateRef();
    const Eigen::MatrixXd P = filter->covarianceCopy();
    restPeriod(*filter, {0.01, 0.02, 0.03, 0.05}, 0.01, Eigen::Vector3d::Zero(), LEVEL_READING);
    // The reading already agrees with the level orientation, so the update has nothing to correct
    // and shows in the covariance alone.
    EXPECT_LT((filter->stateRef() - x).cwiseAbs().maxCoeff(), 1e-15);
    // The averaged update did run: before it nothing touched the tilt.
    EXPECT_LT(filter->covarianceRef()(7, 7), 1e-3 * P(7, 7));
}

TEST(Stationary, AveragedGravityCorrectsTheTilt) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    filter->setInitialPose(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), false);
    // The rotation axis is horizontal, so the truth differs from the start by 0.05 rad of pure
    // tilt. Gravity cannot reveal heading, and an error there would remain.
    const Eigen::Vector4d truth = filter_test::axisAngle(Eigen::Vector3d(1, 0.5, 0), 0.05);
    restPeriod(*filter, {0.01, 0.02, 0.03}, 0.001, Eigen::Vector3d::Zero(), restingReading(truth));
    const Eigen::Vector4d q = filter->orientation();
    const double error = Eigen::Quaterniond(q(0), q(1), q(2), q(3))
                             .angularDistance(Eigen::Quaterniond(truth(0), truth(1), truth(2), truth(3)));
    EXPECT_LT(error, 1e-3);
    EXPECT_LT(filter->velocity().norm(), 1e-6);
}

TEST(Stationary, ConstantInputAveragesExactlyWhateverTheDecay) {
    odometry::Parameters p;
    // No bias walk: the frozen prediction then changes nothing, and the only
    // difference between the two periods below is how their sums are formed.
    p.core.gyroBiasRandomWalk = 0;
    p.core.accBiasRandomWalk = 0;
    p.core.gyroBiasDecayRate = 0.7;
    const Eigen::Vector3d gyro(0.01, -0.02, 0.005);
    const Eigen::Vector3d acc = restingReading(filter_test::axisAngle(Eigen::Vector3d(0, 1, 0), 0.1));
    const auto many = odometry::EKF::build(p);
    const auto one = odometry::EKF::build(p);
    // Six uneven intervals against a single one: a weighted mean of a constant is that constant
    // for whatever weights the decay gives, provided the sum is divided by the same weights.
    restPeriod(*many, {0.01, 0.013, 0.03, 0.07, 0.2, 0.9}, 0.01, gyro, acc);
    restPeriod(*one, {0.01}, 0.01, gyro, acc);
    EXPECT_LT((many->stateRef() - one->stateRef()).cwiseAbs().maxCoeff(), 1e-12);
    const double largest = one->covarianceRef().cwiseAbs().maxCoeff();
    EXPECT_LT((many->covarianceRef() - one->covarianceRef()).cwiseAbs().maxCoeff(), 1e-15 * largest);
}

// The state a plain prediction of one moving sample gives from the filter's
// state and covariance just before it.
std::unique_ptr<odometry::EKF> predictionOnly(const odometry::Parameters &p, const odometry::EKF &from, double t0,
                                              double t1, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) {
    // The twin is never told that it is stationary, so its one sample is a plain prediction.
    // State, covariance and clock must be in place before that sample, which then spans t1 - t0.
    auto twin = odometry::EKF::build(p);
    twin->setState(from.stateRef());
    twin->setCovariance(from.covarianceRef());
    twin->setTime(t0);
    twin->processImu(t1, gyro, acc);
    return twin;
}

TEST(Stationary, EndOfRestUpdatesOnlyWithAveraging) {
    const Eigen::Vector3d gyro(0.01, 0.02, -0.01);
    const Eigen::Vector3d acc(0.3, -0.2, G);
    for (bool averaging : {false, true}) {
        SCOPED_TRACE(averaging);
        odometry::Parameters p;
        p.core.useStationaryImuAveraging = averaging;
        const auto filter = odometry::EKF::build(p);
        filter->processImu(0, gyro, acc);
        filter->setStationary(true);
        filter->processImu(0.01, gyro, acc);
        filter->processImu(0.02, gyro, acc);
        filter->setStationary(false);
        // The twin has to copy the filter before the closing sample. With averaging off both then
        // predict the same step; with it on, the tilted reading also corrects the filter and the
        // two states part.
        const auto twin = predictionOnly(p, *filter, 0.02, 0.03, gyro, acc);
        filter->processImu(0.03, gyro, acc);
        const bool same = (filter->stateRef() - twin->stateRef()).cwiseAbs().maxCoeff() < 1e-12;
        EXPECT_EQ(same, !averaging);
    }
}

TEST(Stationary, GyroscopeBiasUpdatesFollowTheirVariance) {
    const Eigen::Vector3d gyro(0.01, 0.02, -0.01);
    for (double variance : {0.0, 1e-6}) {
        SCOPED_TRACE(variance);
        odometry::Parameters p;
        p.core.stationaryGyroBiasStd = variance;
        // Without a random walk or a large initial uncertainty of its own, the bias can be traced
        // to the update: zero switches that update off, and 1e-6 pulls the bias to within 1% of
        // the gyroscope reading.
        p.core.gyroBiasRandomWalk = 0;
        p.core.initialGyroBiasVariance = 0.1; // a deviation: the reading decides the bias
        const auto filter = odometry::EKF::build(p);
        filter->processImu(0, gyro, LEVEL_READING);
        filter->setStationary(true);
        filter->processImu(0.01, gyro, LEVEL_READING);
        // Read after the first sample at rest, which shows that the bias update does not wait for
        // the rest to end.
        const Eigen::Vector3d atStart = filter->biasGyroscopeAdditive();
        EXPECT_LT(filter->velocityCovariance().trace(), 0.1) << "the zero-velocity update runs either way";
        filter->setStationary(false);
        filter->processImu(0.02, gyro, LEVEL_READING);
        if (variance > 0) {
            EXPECT_LT((atStart - gyro).norm(), 0.01 * gyro.norm());
        } else {
            EXPECT_EQ(atStart, Eigen::Vector3d::Zero());
            EXPECT_EQ(filter->biasGyroscopeAdditive(), Eigen::Vector3d::Zero());
        }
    }
}

} // namespace
