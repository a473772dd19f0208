/*
 * Checks how a filter from EKF::build exposes, initialises, repairs and prints its state and
 * covariance. Tests share no state: they build their own filter, change it through its setters and
 * compare what the accessors then return. The literal indices rest on one layout: a 20-value core
 * with position at 0, velocity at 3 and quaternion at 6, then 7 values per trail pose, then 3 per
 * point entry. Refused calls are compared by the message errorOf returns.
 */
#include "odometry/filter/ekf.h"

#include "filter_test_support.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(StateAccess, ClockBeforeAndAfterItStarts) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    double t = -1;
    EXPECT_FALSE(filter->time(t));
    // Index -1 names the current pose, whose time is the filter clock, so asking for it before the
    // clock starts throws. The count is already 1 because the current pose is counted even without
    // a time.
    EXPECT_EQ(errorOf([&] { filter->poseTime(-1); }), "Orvanta error: x:881");
    EXPECT_EQ(filter->timedPoseCount(), 1);
    filter->setTime(5.0);
    EXPECT_TRUE(filter->time(t));
    EXPECT_EQ(t, 5.0);
    EXPECT_EQ(filter->poseTime(-1), 5.0);
    EXPECT_EQ(errorOf([&] { filter->poseTime(0); }), "invalid vector subscript");
    filter->processImu(5.25, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
    EXPECT_EQ(filter->poseTime(-1), 5.25);
}

TEST(StateAccess, PointEntryIndices) {
    odometry::Parameters p;
    p.core.stateExtraPointCount = 2;
    const auto filter = odometry::EKF::build(p);
    // 20 core values and 20 trail poses of 7 make 160, so the two point entries start at 160 and
    // 163 and the state ends at 166.
    ASSERT_EQ(filter->stateSize(), 166);
    EXPECT_EQ(filter->pointEntryIndex(-1), -1);
    EXPECT_EQ(filter->pointEntryIndex(0), 160);
    EXPECT_EQ(filter->pointEntryIndex(1), 163);
    // Looking up the index of -1 quietly gives -1, while reading entry -1 throws; a caller that
    // takes the index must check it before using it.
    EXPECT_EQ(errorOf([&] { filter->pointEntry(-1); }), "Orvanta error: Point entry -1 does not exist (2 entries).");
    EXPECT_EQ(errorOf([&] { filter->posePosition(20); }), "Orvanta error: Trail pose 20 does not exist (trail of 20).");
    EXPECT_EQ(filter->poseOrientation(19), Eigen::Vector4d(1, 0, 0, 0));
}

TEST(StateAccess, WrongSizedStateOrCovarianceIsRefused) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    EXPECT_EQ(errorOf([&] { filter->setState(Eigen::VectorXd::Zero(20)); }),
              "Orvanta error: Filter state needs 160 values, got 20.");
    EXPECT_EQ(errorOf([&] { filter->addStateChange(Eigen::VectorXd::Zero(161)); }),
              "Orvanta error: Filter state change needs 160 values, got 161.");
    EXPECT_EQ(errorOf([&] { filter->setCovariance(Eigen::MatrixXd::Zero(160, 20)); }),
              "Orvanta error: Filter covariance needs 160 x 160 values, got 160 x 20.");
}

TEST(InitialState, PoseLeavesVelocityAndItsCovariance) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    const Eigen::MatrixXd P = filter->covarianceCopy();
    const Eigen::Vector4d q = filter_test::axisAngle(Eigen::Vector3d(0, 0, 1), 1.0);
    filter->setInitialPose(Eigen::Vector3d(1, 2, 3), q, false);
    EXPECT_LT((filter->position() - Eigen::Vector3d(1, 2, 3)).norm(), 1e-12);
    EXPECT_LT((filter->orientation() - q).norm(), 1e-15);
    for (int i = 0; i < 20; ++i) {
        EXPECT_LT((filter->poseOrientation(i) - q).norm(), 1e-15);
        EXPECT_LT((filter->posePosition(i) - Eigen::Vector3d(1, 2, 3)).norm(), 1e-12) << "moved with the current pose";
    }
    EXPECT_EQ(filter->velocity(), Eigen::Vector3d::Zero());
    EXPECT_EQ(filter->velocityCovariance(), P.block(3, 3, 3, 3));
}

TEST(InitialState, VelocityDeviationIsScaledLikeEveryOtherBlock) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    filter->setInitialState(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d(1, -1, 0.5), false,
                            0.5);
    EXPECT_EQ(filter->velocity(), Eigen::Vector3d(1, -1, 0.5));
    // The 0.5 passed in is a deviation: it is squared to 0.25, then multiplied by S, the factor
    // the stored covariance carries.
    EXPECT_EQ(filter->velocityCovariance(), Eigen::Matrix3d::Identity() * (0.25 * S));
}

TEST(InitialState, OrientationCovarianceForTiltAndHeading) {
    const odometry::Parameters p{};
    const double k = 0.0316227766 * 0.0316227766 * S; // 250
    // Level: the quaternion's w, x, y, z directions are its norm, tilt about
    // x and y, and heading about z.
    const auto level = odometry::EKF::build(p);
    level->setInitialPose(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), false);
    // Rows 6 to 9 hold the quaternion. With the flag false, tilt gets the full variance k, while
    // norm and heading get k * 1e-6, which is 2.5e-4 for k = 250.
    const Eigen::Vector4d diagonal = level->covarianceRef().block<4, 4>(6, 6).diagonal();
    EXPECT_NEAR(diagonal(0), k * 1e-6, 1e-12);
    EXPECT_NEAR(diagonal(1), k, 1e-6);
    EXPECT_NEAR(diagonal(2), k, 1e-6);
    EXPECT_NEAR(diagonal(3), k * 1e-6, 1e-12);

    // Rotated: the small variances follow the quaternion itself (its norm)
    // and the heading rotation q ⊗ (0, 0, 0, 1).
    const Eigen::Vector4d q = filter_test::axisAngle(Eigen::Vector3d(1, 0.5, 0.2), 0.8);
    const auto rotated = odometry::EKF::build(p);
    rotated->setInitialPose(Eigen::Vector3d::Zero(), q, false);
    const Eigen::Matrix4d block = rotated->covarianceRef().block<4, 4>(6, 6);
    // This is the product q ⊗ (0, 0, 0, 1) written out. It is a unit vector orthogonal to q, so v
    // · (block * v) reads the variance along it.
    const Eigen::Vector4d heading(-q(3), q(2), -q(1), q(0));
    EXPECT_NEAR(q.dot(block * q), k * 1e-6, 1e-9);
    EXPECT_NEAR(heading.dot(block * heading), k * 1e-6, 1e-9);
    // The trace does not depend on the rotation: two tilt directions add k each and the two small
    // ones k * 1e-6 each. It therefore fixes what remains for tilt after the two checks above.
    EXPECT_NEAR(block.trace(), k * (2 + 2e-6), 1e-9);

    const auto full = odometry::EKF::build(p);
    full->setInitialPose(Eigen::Vector3d::Zero(), q, true);
    EXPECT_LT((full->covarianceRef().block<4, 4>(6, 6) - k * Eigen::Matrix4d::Identity()).cwiseAbs().maxCoeff(), 1e-9);
}

TEST(Maintenance, NormalisingQuaternions) {
    odometry::Parameters p;
    p.core.cameraTrailLength = 2;
    const auto filter = odometry::EKF::build(p);
    Eigen::VectorXd x = filter->stateRef();
    // The trail poses start at 20 and 27 here, and their quaternions follow three position values
    // later, at 23 and 30.
    x.segment<4>(6) << 2, 0, 0, 0;
    x.segment<4>(23) << 0, 0, 3, 4;
    x.segment<4>(30).setZero();
    filter->setState(x);
    filter->normalizeQuaternions(true);
    EXPECT_EQ(filter->orientation(), Eigen::Vector4d(1, 0, 0, 0));
    // With true the trail is left alone, so this quaternion keeps its norm of 5 until the call
    // with false scales it to (0, 0, 3/5, 4/5).
    EXPECT_EQ(filter->poseOrientation(0), Eigen::Vector4d(0, 0, 3, 4));
    filter->normalizeQuaternions(false);
    EXPECT_EQ(filter->poseOrientation(0), Eigen::Vector4d(0, 0, 0.6, 0.8));
    // A zero quaternion must come through as zero, since dividing it by its own norm would fill
    // the state with NaN.
    EXPECT_EQ(filter->poseOrientation(1), Eigen::Vector4d::Zero());
}

TEST(Maintenance, Symmetrising) {
    odometry::Parameters p;
    p.core.cameraTrailLength = 1;
    const auto filter = odometry::EKF::build(p);
    const Eigen::MatrixXd random = filter_test::randomCovariance(27, 2, 12);
    const Eigen::MatrixXd symmetric = (random + random.transpose()) / 2;
    filter->setCovariance(symmetric);
    filter->symmetrizeCovariance();
    EXPECT_EQ(filter->covarianceRef(), symmetric);
    Eigen::MatrixXd skewed = symmetric;
    skewed(3, 5) += 1;
    filter->setCovariance(skewed);
    filter->symmetrizeCovariance();
    // One entry was raised by 1 and its mirror was not, so their mean lies 0.5 higher, and both
    // places must receive that mean.
    EXPECT_DOUBLE_EQ(filter->covarianceRef()(3, 5), symmetric(3, 5) + 0.5);
    EXPECT_EQ(filter->covarianceRef()(5, 3), filter->covarianceRef()(3, 5));
}

TEST(Maintenance, PositiveSemiDefiniteTest) {
    odometry::Parameters p;
    p.core.cameraTrailLength = 1;
    const auto filter = odometry::EKF::build(p);
    EXPECT_TRUE(filter->isPositiveSemiDefinite()) << "as constructed";
    // A diagonal matrix has exact eigenvalues, free of rounding.
    Eigen::VectorXd diagonal = Eigen::VectorXd::Ones(27);
    // Even -1e-12 has to fail, while the exact zero below passes: the limit lies at zero, with no
    // tolerance of this size.
    diagonal(9) = -1e-12;
    filter->setCovariance(diagonal.asDiagonal());
    EXPECT_FALSE(filter->isPositiveSemiDefinite());
    diagonal(9) = 0;
    filter->setCovariance(diagonal.asDiagonal());
    EXPECT_TRUE(filter->isPositiveSemiDefinite());
}

TEST(PrintState, NewFilterWithDefaultParameters) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    EXPECT_EQ(filter->printState(),
              "POS 0 0 0  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n"
              " BGA 0 0 0  [0.05], BAA 0 0 0  [0.05], BAT 1 1 1  [0.005], SFT 0  [0.005], t 0.000");
}

TEST(PrintState, NegativeVarianceValuesAndStationaryMark) {
    odometry::Parameters p;
    p.core.initialAccTransformVariance = 0;
    p.core.estimateTimeShift = false;
    p.core.initialMagnetometerBiasVariance = 2e-3;
    const auto filter = odometry::EKF::build(p);
    filter->setTime(10.0);
    filter->processImu(12.34567, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
    filter->setStationary(true);
    // The state is written after the IMU sample, and P comes from a freshly built filter, so the
    // prediction cannot alter the numbers that are printed.
    Eigen::VectorXd x = filter->stateRef();
    x.head<3>() << 1.23456, -0.5, 1234.5;
    filter->setState(x);
    Eigen::MatrixXd P = odometry::EKF::build(p)->covarianceCopy();
    P(4, 4) = -1;
    filter->setCovariance(P);
    const std::string text = filter->printState();
    EXPECT_EQ(text.substr(0, 24), "POS 1.23 -0.5 1.23e+03  ");
    // One negative variance adds the mark but leaves a number in the second bracket; a wholly
    // negative block, further down, turns that number into -nan.
    EXPECT_NE(text.find("VEL 0 0 0  [NEGATIVE VARIANCE]  [50], "), std::string::npos) << text;
    // The time counts from where the clock was set: 12.34567 - 10.0 prints as 2.346. It follows
    // BMA directly because the time shift is switched off.
    EXPECT_NE(text.find("BMA 0 0 0  [1], t 2.346"), std::string::npos) << text;
    EXPECT_EQ(text.find("BAT"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 15), "t 2.346 [stat.]");

    P.block<3, 3>(3, 3) = -Eigen::Matrix3d::Identity();
    filter->setCovariance(P);
    EXPECT_NE(filter->printState().find("[NEGATIVE VARIANCE]  [-nan]"), std::string::npos) << filter->printState();
}

} // namespace
