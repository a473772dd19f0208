/*
 * Checks one inertial prediction step, and the filter's handling of a stream of IMU samples,
 * against references worked out apart from the implementation: central differences of the step,
 * closed-form variances and simple motions with a known result. The first group calls predict()
 * directly on a core and short pose trail, once per state layout; the later tests feed
 * processImu(), where the first sample sets the clock and the following ones propagate. The last
 * tests count heap allocations: they warm the filter up so its buffers exist, start the counter,
 * repeat the work and expect zero. They skip themselves where counting is unavailable.
 */
#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_inertial.h"

#include "filter_test_support.h"
#include "support/allocation_counting.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include <cmath>

using filter_test::Layout;

namespace {

// The components are non-zero and differ from one another, so a swapped axis or a lost sign
// changes the result.
const Eigen::Vector3d GYRO(0.3, -0.5, 0.8);
const Eigen::Vector3d ACC(0.5, -0.3, 9.6);
constexpr double PROPAGATION_DT = 0.01;

// Runs predict() without the filter's clock and updates around it. The members depend on their
// order: index is built from parameters, and inertial from both. The noise test changes parameters
// after construction and expects the next predict() to follow, so inertial has to read this member
// and the object must stay where it was built.
struct Propagation {
    odometry::Parameters parameters;
    odometry::EKFStateIndex index;
    std::unique_ptr<odometry::EKFInertial> inertial;

    explicit Propagation(const Layout &layout, int trailLength = 2)
        : parameters(filter_test::parametersWith(layout, trailLength)), index(parameters) {
        const int n = static_cast<int>(index.stateSize());
        inertial = odometry::buildEKFInertial(index.cam, parameters, Eigen::MatrixXd::Zero(n, n));
    }

    // Takes x by value and starts from a fresh zero covariance, so calls do not build on one
    // another through state or variance. They do share inertial, whose transition matrix is
    // replaced by each call.
    Eigen::VectorXd predicted(Eigen::VectorXd x, const Eigen::Vector3d &gyro = GYRO, const Eigen::Vector3d &acc = ACC) {
        const int n = static_cast<int>(index.stateSize());
        Eigen::MatrixXd P = Eigen::MatrixXd::Zero(n, n);
        inertial->predict(PROPAGATION_DT, gyro, acc, false, x, P, index);
        return x;
    }
};

class PropagationLayout : public testing::TestWithParam<Layout> {};

// Compares the analytic Jacobian, column by column, with central differences of the same step over
// the core state, the first index.cam entries.
TEST_P(PropagationLayout, TransitionMatrixMatchesFiniteDifferences) {
    Propagation propagation(GetParam());
    const int n = propagation.index.cam;
    const Eigen::VectorXd x = filter_test::movingState(propagation.index);
    propagation.predicted(x);
    // Copied out before the differences below, because their steps overwrite the matrix held by
    // inertial.
    const Eigen::MatrixXd F = propagation.inertial->transitionMatrix();

    // Rounding of about 1e-16 in values near 1 grows to about 1e-10 when divided by 2h, far below
    // the tolerance of 2e-7.
    constexpr double h = 1e-6;
    for (int j = 0; j < n; ++j) {
        Eigen::VectorXd plus = x, minus = x;
        // Quaternion components are moved one at a time too, so the input quaternion is slightly
        // off unit length. F has to match the step's derivative there as well.
        plus(j) += h;
        minus(j) -= h;
        const Eigen::VectorXd column = (propagation.predicted(plus) - propagation.predicted(minus)) / (2 * h);
        // The bias blocks of F stay the identity while the bias decays by
        // exp(-dt·rate) = 1 - 1e-7 with the default rates.
        for (int i = 0; i < n; ++i) EXPECT_NEAR(F(i, j), column(i), 2e-7) << "F(" << i << ", " << j << ")";
    }
    // Trail poses are past states: a step leaves them as they are and they do not feed into the
    // core. These blocks are compared exactly because no rounding should enter them.
    const int d = static_cast<int>(propagation.index.stateSize());
    EXPECT_EQ(F.bottomRightCorner(d - n, d - n), Eigen::MatrixXd::Identity(d - n, d - n));
    EXPECT_EQ(F.topRightCorner(n, d - n), Eigen::MatrixXd::Zero(n, d - n));
}

// Starting from zero covariance, F P Fᵀ vanishes and what predict() leaves in P is the process
// noise alone. It is rebuilt here as B (S q) Bᵀ, with B measured by differences of the readings.
TEST_P(PropagationLayout, NoiseOfZeroCovarianceMatchesFiniteDifferencesOfTheReadings) {
    Propagation propagation(GetParam());
    odometry::ParametersCore &core = propagation.parameters.core;
    // Magnetometer and accelerometer biases get decay rates of their own, while the gyroscope
    // keeps 1e-5, so a rate applied to the wrong block shows up in the variances.
    core.magnetometerBiasRandomWalk = 1e-4;
    core.magnetometerBiasDecayRate = 0.5;
    core.accBiasDecayRate = 0.2;
    const odometry::EKFStateIndex &index = propagation.index;
    const int n = index.cam;
    const int d = static_cast<int>(index.stateSize());
    const Eigen::VectorXd x0 = filter_test::movingState(index);

    // Accelerometer noise enters after the transform, gyroscope noise with the
    // reading; each bias random walk enters its own block.
    Eigen::MatrixXd noiseInput = Eigen::MatrixXd::Zero(n, 15);
    constexpr double h = 1e-6;
    // A change h of the reading reaches the state as transform(i)·h. The difference is therefore
    // divided by transform(i) as well: with a factor of 1.02 the raw quotient would be 2 % too
    // large. Layouts without the block use ones.
    const Eigen::Vector3d transform = index.bat >= 0 ? Eigen::Vector3d(x0.segment<3>(index.bat))
                                                     : Eigen::Vector3d::Ones();
    for (int i = 0; i < 3; ++i) {
        const Eigen::Vector3d e = h * Eigen::Vector3d::Unit(i);
        noiseInput.col(i) =
            (propagation.predicted(x0, GYRO, ACC + e) - propagation.predicted(x0, GYRO, ACC - e)).head(n) /
            (2 * h * transform(i));
        noiseInput.col(3 + i) =
            (propagation.predicted(x0, GYRO + e, ACC) - propagation.predicted(x0, GYRO - e, ACC)).head(n) / (2 * h);
    }
    // The columns follow the order of q below: 0-2 accelerometer, 3-5 gyroscope, 6-8 gyroscope
    // bias, 9-11 accelerometer bias, 12-14 magnetometer bias. A layout without a magnetometer bias
    // has a negative index, and its columns stay zero.
    noiseInput.block<3, 3>(index.bga, 6).setIdentity();
    noiseInput.block<3, 3>(index.baa, 9).setIdentity();
    if (index.bma >= 0) noiseInput.block<3, 3>(index.bma, 12).setIdentity();

    // Variance gathered over one step by a unit random walk that decays at the given rate. At 0.2
    // per second and 0.01 s this is (1 - exp(-0.004)) / 0.4 = 0.00998 instead of 0.01. The rate
    // must not be zero, which would give 0/0.
    const auto decayed = [](double rate) { return (1 - std::exp(-2 * rate * PROPAGATION_DT)) / (2 * rate); };
    // Both walks come from default parameters, so the expectation holds as long as
    // parametersWith() leaves them at their defaults.
    const double accWalk = odometry::Parameters{}.core.accBiasRandomWalk;
    const double gyroWalk = odometry::Parameters{}.core.gyroBiasRandomWalk;
    Eigen::Matrix<double, 15, 1> q;
    // clang-format off
    q << Eigen::Vector3d::Constant(0.003 * 0.003), Eigen::Vector3d::Constant(0.00017 * 0.00017),
        Eigen::Vector3d::Constant(gyroWalk * gyroWalk * decayed(1e-5)), Eigen::Vector3d::Constant(accWalk * accWalk * decayed(0.2)),
        Eigen::Vector3d::Constant(index.bma >= 0 ? 1e-8 * decayed(0.5) : 0.0);
    // clang-format on
    const Eigen::MatrixXd expected = noiseInput * (S * q).asDiagonal() * noiseInput.transpose();

    Eigen::VectorXd x = x0;
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(d, d);
    propagation.inertial->predict(PROPAGATION_DT, GYRO, ACC, false, x, P, index);
    // Entry by entry, against the scale of its two variances: the
    // velocity-orientation entries come from the gyroscope columns alone,
    // which the accelerometer terms would hide in a matrix norm.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            EXPECT_NEAR(P(i, j), expected(i, j), 1e-6 * std::sqrt(expected(i, i) * expected(j, j)) + 1e-18)
                << i << ", " << j;
    // The trail block and its correlations with the core receive no noise.
    EXPECT_EQ(P.rightCols(d - n), Eigen::MatrixXd::Zero(d, d - n));
}

// Runs the same step twice from the same state, first with zero covariance to isolate the noise,
// then with a full one. The second result must be F P0 Fᵀ plus that noise, including the
// correlations between core and trail.
TEST_P(PropagationLayout, CovarianceIsTransformedOverTheWholeState) {
    Propagation propagation(GetParam(), 3);
    const odometry::EKFStateIndex &index = propagation.index;
    const int d = static_cast<int>(index.stateSize());
    const Eigen::VectorXd x0 = filter_test::movingState(index);

    Eigen::VectorXd x = x0;
    Eigen::MatrixXd noise = Eigen::MatrixXd::Zero(d, d);
    propagation.inertial->predict(PROPAGATION_DT, GYRO, ACC, false, x, noise, index);

    const Eigen::MatrixXd P0 = filter_test::randomCovariance(d, 100, 7);
    Eigen::MatrixXd P = P0;
    // predict() has moved x, so it is reset. Otherwise F and the noise would belong to a different
    // state than the noise recorded above.
    x = x0;
    propagation.inertial->predict(PROPAGATION_DT, GYRO, ACC, false, x, P, index);
    const Eigen::MatrixXd F = propagation.inertial->transitionMatrix();
    const Eigen::MatrixXd expected = F * P0 * F.transpose() + noise;
    EXPECT_LT((P - expected).cwiseAbs().maxCoeff(), 1e-12 * P0.cwiseAbs().maxCoeff());
    const int n = index.cam;
    // An exact comparison: the trail's own block must be left alone, not multiplied by an identity
    // with rounding.
    EXPECT_EQ(P.bottomRightCorner(d - n, d - n), P0.bottomRightCorner(d - n, d - n)) << "trail block untouched";
}

INSTANTIATE_TEST_SUITE_P(AllCombinations, PropagationLayout, testing::ValuesIn(filter_test::LAYOUTS),
                         [](const testing::TestParamInfo<Layout> &info) {
                             return filter_test::layoutName(info.param);
                         });

// A reading of G along z cancels gravity for a level device, so 1000 steps of 5 ms must not add up
// to any drift in the state.
TEST(Propagation, LevelDeviceAtRestStaysAtRest) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    const Eigen::VectorXd before = filter->stateRef();
    for (int k = 0; k <= 1000; ++k) {
        filter->processImu(0.005 * k, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, G));
        filter->normalizeQuaternions(true);
    }
    EXPECT_LT((filter->stateRef() - before).cwiseAbs().maxCoeff(), 1e-12);
}

// The filter copies the record when it is built: the caller's record may
// change or go away afterwards without reaching the propagation.
TEST(Propagation, IndependentOfTheCallersRecordAfterBuild) {
    // Kept on the heap so that it can really be destroyed before the first sample. Gravity is
    // changed first: a filter still looking at it with 100 would gain roughly 90 m/s of vertical
    // velocity in the second simulated here.
    auto p = std::make_unique<odometry::Parameters>();
    const auto filter = odometry::EKF::build(*p);
    p->core.gravity = 100.0;
    p.reset();
    for (int k = 0; k <= 200; ++k) filter->processImu(0.005 * k, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, G));
    EXPECT_LT(filter->velocity().norm(), 1e-12);
}

// With no earlier sample there is no time interval to integrate over, so state and covariance must
// stay identical even though the readings are far from rest.
TEST(Propagation, FirstSampleOnlyStartsTheClock) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    const Eigen::VectorXd x = filter->stateRef();
    const Eigen::MatrixXd P = filter->covarianceCopy();
    double t = 0;
    // time() reports through its return value whether a sample has been seen.
    EXPECT_FALSE(filter->time(t));
    filter->processImu(12.5, GYRO, ACC);
    EXPECT_EQ(filter->stateRef(), x);
    EXPECT_EQ(filter->covarianceRef(), P);
    EXPECT_TRUE(filter->time(t));
    EXPECT_EQ(t, 12.5);
    // The printed time counts from the first sample, so it reads 0.000 while time() gives 12.5.
    // rfind picks the last "t " in the text.
    EXPECT_EQ(filter->printState().substr(filter->printState().rfind("t ")), "t 0.000");
}

TEST(Propagation, SamplesThatDoNotAdvanceTheClockAreDropped) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    // Level, accelerating along x at 1 m/s²: the x velocity counts the time
    // that was propagated.
    const Eigen::Vector3d acc(1, 0, G);
    filter->processImu(0.0, Eigen::Vector3d::Zero(), acc);
    filter->processImu(1.0, Eigen::Vector3d::Zero(), acc);
    EXPECT_NEAR(filter->velocity().x(), 1.0, 1e-12);
    // A repeated time and an earlier one: both must leave the velocity and the clock as they were.
    filter->processImu(1.0, Eigen::Vector3d::Zero(), acc);
    filter->processImu(0.5, Eigen::Vector3d::Zero(), acc);
    EXPECT_NEAR(filter->velocity().x(), 1.0, 1e-12);
    double t = 0;
    filter->time(t);
    EXPECT_EQ(t, 1.0) << "the clock never runs backwards";
    // The next step covers 1.0 .. 1.5, not again 0.5 .. 1.0.
    filter->processImu(1.5, Eigen::Vector3d::Zero(), acc);
    // Had the sample at 0.5 set the clock back, this step would have lasted 1 s and the velocity
    // would be 2.0 instead of 1.5.
    EXPECT_NEAR(filter->velocity().x(), 1.5, 1e-12);
}

// With default parameters the state has 20 core entries and 140 for the trail. Until a step fills
// it, the core block is zero and not the identity, so the matrix cannot stand for "nothing moved".
TEST(Propagation, TransitionMatrixBeforeTheFirstPrediction) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    const Eigen::MatrixXd F = filter->transitionMatrix();
    EXPECT_EQ(F.topLeftCorner(20, 20), Eigen::MatrixXd::Zero(20, 20));
    EXPECT_EQ(F.bottomRightCorner(140, 140), Eigen::MatrixXd::Identity(140, 140));
    EXPECT_EQ(F.topRightCorner(20, 140), Eigen::MatrixXd::Zero(20, 140));
}

// The readings are deliberately not those of a device at rest: integrating them would change the
// state, so an unchanged state shows that they were left out of the prediction.
TEST(Propagation, StationaryPredictionFreezesTheStateAndAddsOnlyBiasNoise) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    filter->setStationary(true);
    filter->processImu(0.0, GYRO, ACC);
    // The first step at rest takes the start-of-rest updates; the one after
    // it only predicts.
    filter->processImu(0.005, GYRO, ACC);
    // Taken after the second sample so that the start-of-rest updates are already contained in the
    // reference.
    const Eigen::VectorXd x = filter->stateRef();
    const Eigen::MatrixXd P = filter->covarianceCopy();
    filter->processImu(0.015, GYRO, ACC);
    EXPECT_EQ(filter->stateRef(), x);
    EXPECT_EQ(filter->transitionMatrix(), Eigen::MatrixXd::Identity(160, 160));
    Eigen::MatrixXd change = filter->covarianceRef() - P;
    const double gyroStd = p.core.gyroBiasRandomWalk;
    // The decaying-walk variance for the 0.01 s between the last two samples, at the gyroscope's
    // rate of 1e-5. At so slow a rate it is almost exactly σ²·S·0.01.
    const double gyroWalk = gyroStd * gyroStd * S * (1 - std::exp(-2 * 1e-5 * 0.01)) / (2 * 1e-5);
    // The change is read next to a variance of 0.0025: rounding of 1e-18.
    EXPECT_NEAR(change(10, 10), gyroWalk, 1e-17 + 1e-12 * gyroWalk);
    const double accWalk = p.core.accBiasRandomWalk;
    EXPECT_NEAR(change(13, 13), accWalk * accWalk * S * 0.01, 1e-17 + 1e-12 * accWalk * accWalk);
    // Entries 10-12 are the gyroscope bias and 13-15 the accelerometer bias. With their variances
    // cleared, the rest, correlations included, must be exactly unchanged.
    for (int i : {10, 11, 12, 13, 14, 15}) change(i, i) = 0;
    EXPECT_EQ(change, Eigen::MatrixXd::Zero(160, 160));
}

// Covers the limits of the bias model: a zero walk switches off decay as well, a zero decay rate
// gives linear growth of variance, and with both set the value decays exponentially.
TEST(Propagation, BiasNoiseAndDecay) {
    odometry::Parameters p;
    p.core.gyroBiasRandomWalk = 0; // no walk: the bias neither decays nor gains variance
    p.core.gyroBiasDecayRate = 0.5;
    p.core.accBiasRandomWalk = 1e-3; // walk without decay: σ²·s per second
    p.core.accBiasDecayRate = 0;
    p.core.initialGyroBias = {0.1, 0.1, 0.1};
    p.core.initialAccBias = {0.2, 0.2, 0.2};
    const auto filter = odometry::EKF::build(p);
    filter->processImu(0.0, GYRO, ACC);
    // Baselines read after the first sample, which only starts the clock, so the growth below
    // belongs to the propagated time alone.
    const double baa = filter->biasAccelerometerAdditiveVariance()(0);
    const double bga = filter->biasGyroscopeAdditiveVariance()(0);
    filter->processImu(0.01, GYRO, ACC);
    EXPECT_NEAR(filter->biasAccelerometerAdditiveVariance()(0) - baa, 1e-6 * S * 0.01, 1e-9);
    // One long step of 1 s after one of 0.01 s. The growth must be that of 1.01 s in total,
    // whatever the step lengths.
    filter->processImu(1.01, GYRO, ACC);
    EXPECT_NEAR(filter->biasAccelerometerAdditiveVariance()(0) - baa, 1e-6 * S * 1.01, 1e-9);
    EXPECT_EQ(filter->biasGyroscopeAdditiveVariance()(0), bga);
    EXPECT_EQ(filter->biasGyroscopeAdditive(), Eigen::Vector3d::Constant(0.1));
    EXPECT_EQ(filter->biasAccelerometerAdditive(), Eigen::Vector3d::Constant(0.2));

    // Affects the second filter alone, since the first has its own copy of the parameters. After 2
    // s at 0.5 per second, the bias falls from 0.2 to 0.2·exp(-1), about 0.0736.
    p.core.accBiasDecayRate = 0.5;
    const auto decaying = odometry::EKF::build(p);
    decaying->processImu(0.0, GYRO, ACC);
    decaying->processImu(2.0, GYRO, ACC);
    EXPECT_NEAR(decaying->biasAccelerometerAdditive()(0), 0.2 * std::exp(-1.0), 1e-15);
}

// The bias random walks are densities: one second of samples adds the same
// variance at any IMU rate, with or without decay of the bias value (a slow
// decay takes a relative r·dt off the growth).
TEST(Propagation, BiasVarianceGrowthPerSecondDoesNotDependOnTheImuRate) {
    struct Case {
        double accRate, gyroRate, magnetometerRate; // decay rates (1/s)
    };
    for (const Case &c : {Case{0.0, 0.0, 0.0}, Case{0.0, 1e-5, 0.0}, Case{1e-5, 0.0, 1e-4}}) {
        const auto growthOverOneSecond = [&c](double imuRate) {
            // The layout has to include the magnetometer bias, because index.bma is used below
            // without a check for a negative value.
            odometry::Parameters p = filter_test::parametersWith({true, false, false, 19}, 2);
            p.core.accBiasRandomWalk = 2e-4;
            p.core.gyroBiasRandomWalk = 3e-5;
            p.core.magnetometerBiasRandomWalk = 1e-3;
            p.core.accBiasDecayRate = c.accRate;
            p.core.gyroBiasDecayRate = c.gyroRate;
            p.core.magnetometerBiasDecayRate = c.magnetometerRate;
            const auto filter = odometry::EKF::build(p);
            const odometry::EKFStateIndex &index = filter->stateIndex();
            filter->processImu(0.0, GYRO, ACC);
            const Eigen::VectorXd before = filter->covarianceRef().diagonal();
            const int samples = static_cast<int>(std::lround(imuRate));
            // Times are computed from k rather than summed up, so the last sample falls on 1.0 s
            // without accumulated rounding.
            for (int k = 1; k <= samples; ++k) filter->processImu(k / imuRate, GYRO, ACC);
            const Eigen::VectorXd growth = filter->covarianceRef().diagonal() - before;
            return Eigen::Vector3d(growth(index.baa), growth(index.bga), growth(index.bma));
        };
        // Variance after one second is σ²·S. Noise added per sample instead of per second would
        // differ by a factor of 100 between 10 Hz and 1000 Hz. The largest loss to decay is r·dt =
        // 1e-4·0.1 = 1e-5 of the growth, within the tolerance of 1e-4.
        const Eigen::Vector3d expected = S * Eigen::Vector3d(2e-4 * 2e-4, 3e-5 * 3e-5, 1e-3 * 1e-3);
        for (double imuRate : {10.0, 100.0, 200.0, 1000.0}) {
            const Eigen::Vector3d growth = growthOverOneSecond(imuRate);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(growth(i), expected(i), 1e-4 * expected(i))
                    << "block " << i << " at " << imuRate << " Hz, decay rates " << c.accRate << ", " << c.gyroRate
                    << ", " << c.magnetometerRate;
        }
    }
}

TEST(Propagation, NoHeapAllocationPerSampleAfterWarmUp) {
    ORVANTA_SKIP_UNLESS_COUNTING_ALLOCATIONS();
    for (int trail : {20, 40}) {
        odometry::Parameters p;
        p.core.cameraTrailLength = trail;
        const auto filter = odometry::EKF::build(p);
        // The first sample only sets the clock, so this warm-up makes two predictions.
        // normalizeQuaternions() is not part of it and must do without allocation from its first
        // call.
        for (int k = 0; k < 3; ++k) filter->processImu(0.01 * k, GYRO, ACC);
        allocation_counting::start();
        // The times go on from the warm-up. Samples that did not advance the clock would be
        // dropped, and the test would count allocations of no work.
        for (int k = 3; k < 103; ++k) {
            filter->processImu(0.01 * k, GYRO, ACC);
            filter->normalizeQuaternions(true);
        }
        EXPECT_EQ(allocation_counting::stop(), 0) << "trail of " << trail;
    }
}

TEST(Propagation, TrailMovesAllocateNothingAfterWarmUp) {
    ORVANTA_SKIP_UNLESS_COUNTING_ALLOCATIONS();
    odometry::Parameters p;
    const auto filter = odometry::EKF::build(p);
    double t = 0;
    for (int k = 0; k < 3; ++k) {
        filter->processImu(t += 0.01, GYRO, ACC);
        filter->augmentPoseTrail(-1);
    }
    // Called once before counting so that the removal at the end of the counted part is warmed up
    // too.
    filter->removeNewestTrailPose();
    allocation_counting::start();
    for (int k = 0; k < 5; ++k) {
        filter->processImu(t += 0.01, GYRO, ACC);
        // Alternates between two arguments although the warm-up used -1 alone, so the other one
        // has to manage with the same storage.
        filter->augmentPoseTrail(k % 2 == 0 ? -1 : 1);
    }
    filter->removeNewestTrailPose();
    EXPECT_EQ(allocation_counting::stop(), 0);
}

// This program's one file that counts allocations also holds the check of the
// visual update's pattern: a test and then the update of the same
// measurement, over the core and some trail poses.
TEST(MeasurementUpdate, TestThenUpdateAllocatesNothingAfterWarmUp) {
    ORVANTA_SKIP_UNLESS_COUNTING_ALLOCATIONS();
    const odometry::Parameters p;
    const auto filter = filter_test::randomizedFilter(p, 31);
    const odometry::EKFStateIndex &index = filter->stateIndex();
    // Eigen's Random draws from std::rand, so the seed makes H and the measurement repeatable.
    std::srand(5);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(12, index.positionIndex(19) + 7);
    // The ten columns ahead of the biases, followed by blocks of seven for six trail poses. The
    // columns between them stay zero, as for a track seen from some of the poses.
    H.leftCols(10) = Eigen::MatrixXd::Random(12, 10);
    for (int pose : {0, 4, 8, 11, 15, 19}) H.middleCols(index.positionIndex(pose), 7) = Eigen::MatrixXd::Random(12, 7);
    const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(12);
    // The prediction is zero, so this is the whole residual. It is kept small so that
    // measurementTest() returns 0, which the warm-up asserts.
    const Eigen::VectorXd measured = 1e-4 * Eigen::VectorXd::Random(12);
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(filter->measurementTest(H, predicted, measured, 0.05, 1.0), 0);
        filter->measurementUpdate(H, predicted, measured, 0.002);
    }
    allocation_counting::start();
    for (int k = 0; k < 5; ++k) {
        filter->measurementTest(H, predicted, measured, 0.05, 1.0);
        filter->measurementUpdate(H, predicted, measured, 0.002);
    }
    EXPECT_EQ(allocation_counting::stop(), 0);
}

// Visual tracks differ in length from one to the next: once the longest has
// passed, shorter ones over other poses reuse the storage.
TEST(MeasurementUpdate, TracksOfChangingLengthAllocateNothingAfterTheLongest) {
    ORVANTA_SKIP_UNLESS_COUNTING_ALLOCATIONS();
    const odometry::Parameters p;
    const auto filter = filter_test::randomizedFilter(p, 37);
    const odometry::EKFStateIndex &index = filter->stateIndex();
    std::srand(9);
    struct Track {
        Eigen::MatrixXd H;
        Eigen::VectorXd predicted, measured;
    };
    std::vector<Track> tracks;
    for (const auto &[rows, poses] : std::vector<std::pair<int, std::vector<int>>>{
             {40, {0, 3, 6, 9, 12, 15, 19}}, {4, {0, 1}}, {18, {2, 5, 9}}, {10, {0, 19}}, {26, {1, 2, 3, 4, 5, 6}}}) {
        Track t;
        // The matrix ends with the last pose the track uses, so its width changes along with its
        // rows. The pose lists must be ascending: a larger pose ahead of the last would reach past
        // the final column.
        t.H = Eigen::MatrixXd::Zero(rows, index.positionIndex(poses.back()) + 7);
        t.H.leftCols(10) = 1e-2 * Eigen::MatrixXd::Random(rows, 10);
        for (int pose : poses) t.H.middleCols(index.positionIndex(pose), 7) = 1e-2 * Eigen::MatrixXd::Random(rows, 7);
        t.predicted = Eigen::VectorXd::Zero(rows);
        t.measured = 1e-6 * Eigen::VectorXd::Random(rows);
        tracks.push_back(t);
    }
    const auto run = [&](const Track &t) {
        filter->measurementTest(t.H, t.predicted, t.measured, 0.05, 1.0);
        filter->measurementUpdate(t.H, t.predicted, t.measured, 0.002);
    };
    // The first track has the most rows and reaches the last pose used, so a single run of it
    // sizes the storage for the others.
    run(tracks.front());
    for (std::size_t k = 0; k < tracks.size(); ++k) {
        // Counted separately per track so that a failure names the one that allocated. The tracks'
        // own matrices were built earlier and do not enter the count.
        allocation_counting::start();
        run(tracks[k]);
        EXPECT_EQ(allocation_counting::stop(), 0) << "track " << k << " of " << tracks[k].H.rows() << " rows";
    }
}

} // namespace
