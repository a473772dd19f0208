/*
 * Builds filters from different parameters and checks the initial state, covariance and size that
 * result. The state starts with 16 core entries (position, velocity, orientation, two biases),
 * followed by the optional blocks, then seven entries per trail pose and three per extra point.
 * Switching an optional block on or off therefore moves everything behind it, and the fixed
 * indices used here hold only for the parameters of their own test. Variances are stored
 * multiplied by the squared covariance scale, 500² = 250000 by default.
 */
#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_inertial.h"

#include "filter_test_support.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

namespace {

TEST(FilterConstruction, DefaultStateAndCovarianceDiagonal) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    // 16 core entries, 3 for BAT, 1 for SFT and 20 trail poses of 7 make 160.
    ASSERT_EQ(filter->stateSize(), 160);
    const Eigen::VectorXd &x = filter->stateRef();
    Eigen::VectorXd expected = Eigen::VectorXd::Zero(160);
    expected(6) = 1; // ORI w
    expected.segment<3>(16).setOnes(); // BAT
    // Each trail pose holds its position first, so the quaternion's w is its fourth entry: index
    // 23 for the first pose, 156 for the last. A zero there would not be a unit quaternion.
    for (int i = 0; i < 20; ++i) expected(20 + 7 * i + 3) = 1;
    EXPECT_EQ(x, expected);

    // s = 500²: POS 1e-10 s, VEL 0.01 s, ORI s, biases 1e-8 s, BAT and SFT
    // 1e-10 s, trail positions 1e4 s, trail quaternions 10 s.
    Eigen::VectorXd diagonal(160);
    // clang-format off
    diagonal << Eigen::Vector3d::Constant(2.5e-5), Eigen::Vector3d::Constant(2500), Eigen::Vector4d::Constant(250000),
        Eigen::VectorXd::Constant(6, 0.0025), Eigen::VectorXd::Constant(4, 2.5e-5), Eigen::VectorXd::Zero(140);
    // clang-format on
    for (int i = 0; i < 20; ++i) {
        // Replaces the 140 zeros that only filled up the initialiser above: 1e4 × 250000 = 2.5e9
        // for a position, 10 × 250000 = 2.5e6 for a quaternion.
        diagonal.segment<3>(20 + 7 * i).setConstant(2.5e9);
        diagonal.segment<4>(23 + 7 * i).setConstant(2.5e6);
    }
    const Eigen::MatrixXd &P = filter->covarianceRef();
    // The tolerance is relative because the entries run from 2.5e-5 to 2.5e9; one absolute
    // tolerance could not suit both ends.
    for (int i = 0; i < 160; ++i) EXPECT_NEAR(P(i, i), diagonal(i), 1e-9 * diagonal(i)) << "index " << i;
    // Rebuilds a matrix from the diagonal alone, so equality holds only if every other entry is
    // exactly zero.
    EXPECT_EQ(Eigen::MatrixXd(P.diagonal().asDiagonal()), P) << "off-diagonal entries must be zero";
}

TEST(FilterConstruction, ConfiguredInitialValues) {
    odometry::Parameters p;
    p.gyroscopeAdditiveBias = {0.1, 0.2, 0.3};
    p.accelerometerAdditiveBias = {0.4, 0.5, 0.6};
    p.core.initialAccBias = {-1, -2, -3}; // overrides the calibration
    p.core.initialPosition = {1, 2, 3};
    p.core.initialVelocity = {4, 5, 6};
    p.core.initialAccTransform = {1.1, 1.2, 1.3};
    const auto filter = odometry::EKF::build(p);
    EXPECT_EQ(filter->position(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(filter->velocity(), Eigen::Vector3d(4, 5, 6));
    EXPECT_EQ(filter->biasGyroscopeAdditive(), Eigen::Vector3d(0.1, 0.2, 0.3));
    EXPECT_EQ(filter->biasAccelerometerAdditive(), Eigen::Vector3d(-1, -2, -3));
    EXPECT_EQ(filter->biasAccelerometerTransform(), Eigen::Vector3d(1.1, 1.2, 1.3));
}

// One entry too few and one too many: the whole list is dropped, neither padded nor cut to three,
// and the defaults of zero and one remain.
TEST(FilterConstruction, ListsOfOtherLengthsAreIgnored) {
    for (const std::vector<double> &values : {std::vector<double>{1, 2}, std::vector<double>{1, 2, 3, 4}}) {
        odometry::Parameters p;
        p.core.initialPosition = values;
        p.core.initialVelocity = values;
        p.core.initialAccTransform = values;
        const auto filter = odometry::EKF::build(p);
        EXPECT_EQ(filter->position(), Eigen::Vector3d::Zero());
        EXPECT_EQ(filter->velocity(), Eigen::Vector3d::Zero());
        EXPECT_EQ(filter->biasAccelerometerTransform(), Eigen::Vector3d::Ones());
    }
}

TEST(FilterConstruction, MagnetometerBiasWithAndWithoutItsBlock) {
    odometry::Parameters p;
    p.core.initialMagnetometerBias = {7, 8, 9};
    {
        const auto filter = odometry::EKF::build(p);
        const Eigen::VectorXd before = odometry::EKF::build(odometry::Parameters())->stateRef();
        // With the default variance the state has no BMA block, so this value is reported from
        // outside the state vector.
        EXPECT_EQ(filter->biasBma(), Eigen::Vector3d(7, 8, 9));
        EXPECT_EQ(filter->stateRef(), before) << "only the reported default changes";
        EXPECT_EQ(filter->biasBmaVariance(), Eigen::Vector3d::Zero());
    }
    p.core.initialMagnetometerBiasVariance = 0.5;
    const auto filter = odometry::EKF::build(p);
    // A positive variance setting adds the block at index 16, where BAT stands by default.
    EXPECT_EQ(filter->stateRef().segment<3>(16), Eigen::Vector3d(7, 8, 9));
    // The setting is used as a deviation: 0.5² = 0.25, times the scale of 250000, gives 62500.
    EXPECT_DOUBLE_EQ(filter->biasBmaVariance()(0), 0.25 * 250000);
}

TEST(FilterConstruction, BlocksAbsentFromTheState) {
    odometry::Parameters p;
    p.core.initialAccTransformVariance = 0;
    p.core.estimateTimeShift = false;
    p.core.stateExtraPointCount = 2;
    const auto filter = odometry::EKF::build(p);
    EXPECT_EQ(filter->stateSize(), 16 + 140 + 6);
    // Without their blocks the getters fall back to neutral values: a factor of one, a shift of
    // zero and no variance.
    EXPECT_EQ(filter->biasAccelerometerTransform(), Eigen::Vector3d::Ones());
    EXPECT_EQ(filter->biasAccelerometerTransformVariance(), Eigen::Vector3d::Zero());
    EXPECT_EQ(filter->timeShift(), 0.0);
    // Point entries start at zero with zero variance.
    EXPECT_EQ(filter->covarianceRef().bottomRightCorner(6, 6), Eigen::MatrixXd::Zero(6, 6));
}

TEST(FilterConstruction, NegativeCountsAreRefused) {
    odometry::Parameters p;
    p.core.cameraTrailLength = -1;
    EXPECT_EQ(errorOf([&] { odometry::EKF::build(p); }),
              "Orvanta error: Filter needs a camera trail length and a point count of at least 0, got -1 and 0.");
}

TEST(FilterConstruction, InertialPartExistsOnlyForTheSixCoreSizes) {
    const odometry::Parameters p{};
    // The 16 core entries plus any choice of BMA (3), BAT (3) and SFT (1): 16, 17, 19, 20, 22 or
    // 23.
    for (int size : {16, 17, 19, 20, 22, 23})
        EXPECT_NE(odometry::buildEKFInertial(size, p, Eigen::MatrixXd::Zero(size, size)), nullptr);
    // The 30 × 30 matrix is larger than each of these sizes, so the refusal comes from the size
    // itself and not from a matrix that is too small.
    for (int size : {15, 18, 21, 24})
        EXPECT_EQ(errorOf([&] { odometry::buildEKFInertial(size, p, Eigen::MatrixXd::Zero(30, 30)); }),
                  "Orvanta error: EKFInertial support not compiled for size " + std::to_string(size) + ".");
}

} // namespace
