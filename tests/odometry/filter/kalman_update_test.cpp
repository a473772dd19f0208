/*
 * Checks the filter's matrix-level updates and the operations that move its whole trajectory.
 * Seeded filters with dense covariances are updated through linearUpdate, innovationUpdate and
 * measurementUpdate and compared with each other or with formulas written out here. The Reanchor
 * tests then move all poses rigidly, shift them, or clear the bias covariance, and check that
 * state and covariance change together and that the rest stays put. Tests that use fixed indices
 * rely on the default core of 20 entries, followed by trail poses of seven each.
 */
#include "odometry/filter/ekf.h"

#include "filter_test_support.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace {

// A default-layout filter (N = 160) with a correlated random covariance and
// unit current and trail quaternions.
std::unique_ptr<odometry::EKF> randomFilter(const odometry::Parameters &p, unsigned seed) {
    // Twenty core entries and twenty trail poses of seven make the 160 states. Calls with equal
    // parameters and seed give identical filters, which the pairwise tests depend on.
    auto filter = odometry::EKF::build(p);
    const int n = filter->stateSize();
    std::srand(seed);
    Eigen::VectorXd x = Eigen::VectorXd::Random(n);
    const odometry::EKFStateIndex &index = filter->stateIndex();
    // Index -1 is the current pose. The random values are overwritten here because the rotation
    // formulas in the tests below assume unit quaternions.
    for (int i = -1; i < filter->camPoseCount(); ++i)
        x.segment<4>(index.orientationIndex(i)) = filter_test::axisAngle(Eigen::Vector3d(1, 2, -1 + i), 0.3 + 0.1 * i);
    filter->setState(x);
    filter->setCovariance(filter_test::randomCovariance(n, 5, seed));
    return filter;
}

Eigen::MatrixXd measurementJacobian(int rows, int cols, unsigned seed) {
    std::srand(seed);
    return Eigen::MatrixXd::Random(rows, cols);
}

TEST(KalmanUpdate, NarrowJacobianEqualsZeroPaddedJacobian) {
    const odometry::Parameters p{};
    const auto narrow = randomFilter(p, 1);
    const auto padded = randomFilter(p, 1);
    // The 27 columns reach over the core and the first trail pose; columns left out must act as
    // zeros, although the covariance still carries the correction to all other states.
    const Eigen::MatrixXd H = measurementJacobian(4, 27, 2);
    Eigen::MatrixXd wide = Eigen::MatrixXd::Zero(4, 160);
    wide.leftCols(27) = H;
    const Eigen::VectorXd y = Eigen::Vector4d(0.1, -0.2, 0.3, 0.05);
    const Eigen::MatrixXd R = Eigen::Matrix4d::Identity() * 0.5;
    narrow->linearUpdate(y, H, R);
    padded->linearUpdate(y, wide, R);
    EXPECT_LT((narrow->stateRef() - padded->stateRef()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((narrow->covarianceRef() - padded->covarianceRef()).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(KalmanUpdate, GainAndCovarianceMatchTheTextbookFormulas) {
    const odometry::Parameters p{};
    const auto filter = randomFilter(p, 3);
    const Eigen::VectorXd x = filter->stateRef();
    const Eigen::MatrixXd P = filter->covarianceCopy();
    const Eigen::MatrixXd H = measurementJacobian(3, 160, 4);
    const Eigen::MatrixXd R = Eigen::Matrix3d::Identity() * 0.2;
    const Eigen::VectorXd innovation = Eigen::Vector3d(0.01, -0.02, 0.015);
    filter->innovationUpdate(innovation, H, R);

    // R enters as given here, without the factor S that the noise of an EKFMeasurement gets.
    const Eigen::MatrixXd K = P * H.transpose() * (H * P * H.transpose() + R).inverse();
    Eigen::VectorXd expectedX = x + K * innovation;
    // Entries 6 to 9 are the current quaternion, the one block that is renormalised after the
    // correction.
    expectedX.segment<4>(6).normalize();
    const Eigen::MatrixXd expectedP = P - K * H * P;
    EXPECT_LT((filter->stateRef() - expectedX).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((filter->covarianceRef() - expectedP).cwiseAbs().maxCoeff(), 1e-11);
}

TEST(KalmanUpdate, JosephAndStandardFormsAgree) {
    odometry::Parameters standard;
    odometry::Parameters joseph;
    // This flag selects the Joseph form; the two filters are otherwise built alike.
    joseph.core.ekfUpdateVariant = true;
    const auto a = randomFilter(standard, 5);
    const auto b = randomFilter(joseph, 5);
    const Eigen::MatrixXd H = measurementJacobian(5, 60, 6);
    const Eigen::MatrixXd R = Eigen::MatrixXd::Identity(5, 5) * 0.3;
    // The values are measurements, not innovations: linearUpdate subtracts the prediction H x
    // itself.
    const Eigen::VectorXd y = Eigen::VectorXd::LinSpaced(5, -1, 1);
    a->linearUpdate(y, H, R);
    b->linearUpdate(y, H, R);
    EXPECT_LT((a->stateRef() - b->stateRef()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((a->covarianceRef() - b->covarianceRef()).cwiseAbs().maxCoeff(), 1e-10);
    // Joseph form keeps symmetry exactly where the standard form may not.
    const Eigen::MatrixXd &P = b->covarianceRef();
    EXPECT_LT((P - P.transpose()).cwiseAbs().maxCoeff(), 1e-12);
}

// A noiseless measurement repeated adds nothing: its second copy meets a zero
// pivot of H P Hᵀ, which must count as no information (not as a division by
// zero), so the update equals that of one copy.
TEST(KalmanUpdate, RepeatedNoiselessRowEqualsOneRow) {
    const odometry::Parameters p{};
    const auto once = randomFilter(p, 9);
    const auto twice = randomFilter(p, 9);
    const Eigen::MatrixXd row = measurementJacobian(1, 160, 10);
    Eigen::MatrixXd H(2, 160);
    H << row, row;
    // Both rows carry the same innovation of 0.02. Without noise, two different values for one
    // quantity would contradict each other, and there would be no single-row update to compare
    // with.
    const Eigen::Vector2d predicted(0, 0), measured(0.02, 0.02);
    once->measurementUpdate(row, predicted.head(1), measured.head(1), 0.0);
    twice->measurementUpdate(H, predicted, measured, 0.0);
    // Checked on its own so that a division by the zero pivot shows up as such and not just as a
    // failed comparison.
    EXPECT_TRUE(twice->covarianceRef().allFinite());
    EXPECT_LT((once->stateRef() - twice->stateRef()).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LT((once->covarianceRef() - twice->covarianceRef()).cwiseAbs().maxCoeff(), 1e-9);
}

TEST(KalmanUpdate, OnlyTheCurrentQuaternionIsNormalised) {
    const odometry::Parameters p{};
    const auto filter = randomFilter(p, 7);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(2, 30);
    H(0, 6) = 1; // current quaternion w
    H(1, 23) = 1; // trail pose 0 quaternion w
    // Measuring 5 for both w components with a tiny noise drags each one close to 5. The current
    // quaternion must be brought back to unit length, while the trail quaternion keeps its wrong
    // length.
    filter->linearUpdate(Eigen::Vector2d(5, 5), H, Eigen::Matrix2d::Identity() * 1e-3);
    EXPECT_NEAR(filter->orientation().norm(), 1.0, 1e-14);
    EXPECT_GT(std::abs(filter->poseOrientation(0).norm() - 1.0), 0.1);
}

TEST(Reanchor, CurrentPoseOntoItselfChangesNothing) {
    const odometry::Parameters p{};
    const auto filter = randomFilter(p, 8);
    const Eigen::VectorXd x = filter->stateRef();
    const Eigen::MatrixXd P = filter->covarianceCopy();
    // The relative rotation is the identity here, so the Jacobian of the move is the identity as
    // well and even the covariance has to stay.
    filter->reanchorPose(filter->position(), filter->orientation(), -1);
    EXPECT_LT((filter->stateRef() - x).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((filter->covarianceRef() - P).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(Reanchor, TrailPoseMovesRigidlyToTheTarget) {
    odometry::Parameters p;
    p.core.cameraTrailLength = 5;
    const auto filter = randomFilter(p, 9);
    const odometry::EKFStateIndex &index = filter->stateIndex();
    const Eigen::VectorXd x = filter->stateRef();
    const Eigen::MatrixXd P = filter->covarianceCopy();
    const Eigen::Vector3d target(10, -4, 2);
    const Eigen::Vector4d targetOrientation = filter_test::axisAngle(Eigen::Vector3d(0.2, 0.1, 1), 2.0);
    // Anchoring on pose 2 still moves the current pose and the other trail poses by the same rigid
    // motion.
    filter->reanchorPose(target, targetOrientation, 2); // trail without time stamps: moved all the same

    EXPECT_LT((filter->posePosition(2) - target).norm(), 1e-12);
    EXPECT_LT((filter->poseOrientation(2) - targetOrientation).norm(), 1e-12);
    for (int i = -1; i < 5; ++i)
        for (int j = -1; j < 5; ++j) {
            // Distances between all pairs, the current pose included, are what a rigid motion
            // preserves; a pose left behind would change them.
            const double before = (x.segment<3>(index.positionIndex(i)) - x.segment<3>(index.positionIndex(j))).norm();
            EXPECT_NEAR((filter->posePosition(i) - filter->posePosition(j)).norm(), before, 1e-12);
        }
    // The velocity is rotated with the world but not shifted, so its length stays.
    EXPECT_NEAR(filter->speed(), x.segment<3>(3).norm(), 1e-12);
    EXPECT_EQ(filter->stateRef().segment(10, 10), x.segment(10, 10)) << "biases, BAT and SFT stay";

    // The covariance is J P Jᵀ for the block-diagonal J of the move.
    const Eigen::Vector4d q = x.segment<4>(index.orientationIndex(2));
    const Eigen::Vector4d conjugate(q(0), -q(1), -q(2), -q(3));
    // Matrix of the product a ⊗ b as a function of b.
    const auto left = [](const Eigen::Vector4d &a) {
        Eigen::Matrix4d m;
        m << a(0), -a(1), -a(2), -a(3), a(1), a(0), -a(3), a(2), a(2), a(3), a(0), -a(1), a(3), -a(2), a(1), a(0);
        return m;
    };
    // The relative rotation r = q* ⊗ target is applied on the right of each quaternion. For the
    // anchor this gives q ⊗ q* ⊗ target = target.
    const Eigen::Vector4d r = left(conjugate) * targetOrientation;
    Eigen::Matrix4d E; // p ⊗ r = E p
    E << r(0), -r(1), -r(2), -r(3), r(1), r(0), r(3), -r(2), r(2), -r(3), r(0), r(1), r(3), r(2), -r(1), r(0);
    // The transpose makes up for the changed orientations: R(p ⊗ r) M = R(p) R(r) R(r)ᵀ = R(p), so
    // a vector between two poses looks the same from the device before and after the move.
    const Eigen::Matrix3d M = Eigen::Quaterniond(r(0), r(1), r(2), r(3)).toRotationMatrix().transpose();
    // Entries without a block of their own keep the identity, which leaves the biases alone but
    // still lets their correlations with the poses rotate.
    Eigen::MatrixXd J = Eigen::MatrixXd::Identity(x.size(), x.size());
    J.block<3, 3>(0, 0) = M;
    J.block<3, 3>(3, 3) = M;
    J.block<4, 4>(6, 6) = E;
    for (int j = 0; j < 5; ++j) {
        J.block<3, 3>(index.positionIndex(j), index.positionIndex(j)) = M;
        J.block<4, 4>(index.orientationIndex(j), index.orientationIndex(j)) = E;
    }
    EXPECT_LT((filter->covarianceRef() - J * P * J.transpose()).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_LT((filter->orientation() - E * x.segment<4>(6)).norm(), 1e-12);
}

TEST(Reanchor, TranslationMovesEveryPositionAndNothingElse) {
    odometry::Parameters p;
    p.core.cameraTrailLength = 3;
    p.core.stateExtraPointCount = 1;
    const auto filter = randomFilter(p, 10);
    const Eigen::VectorXd x = filter->stateRef();
    const Eigen::MatrixXd P = filter->covarianceCopy();
    filter->translateTo(Eigen::Vector3d(1, 2, 3));
    const Eigen::Vector3d offset = Eigen::Vector3d(1, 2, 3) - x.head<3>();
    Eigen::VectorXd expected = x;
    // The current position and the three trail positions, which lie seven entries apart.
    for (int at : {0, 20, 27, 34}) expected.segment<3>(at) += offset;
    EXPECT_EQ(filter->stateRef(), expected);
    // Adding a constant has the identity as its Jacobian, so the covariance must stay bit for bit.
    EXPECT_EQ(filter->covarianceRef(), P);
}

TEST(Reanchor, ClearingBiasCovariance) {
    for (bool withTransform : {false, true}) {
        odometry::Parameters p;
        p.core.initialAccTransformVariance = withTransform ? 1e-5 : 0;
        p.core.initialMagnetometerBiasVariance = 1e-3;
        const auto filter = randomFilter(p, 11);
        const Eigen::MatrixXd P = filter->covarianceCopy();
        filter->clearBiasCovariance();
        const Eigen::MatrixXd &Q = filter->covarianceRef();
        // Entries 10 to 15 hold the gyroscope and accelerometer biases. The magnetometer bias is
        // switched on and takes 16 to 18, which pushes the transform block to 19 to 21; the
        // magnetometer entries must survive the clearing.
        std::vector<int> cleared = {10, 11, 12, 13, 14, 15};
        if (withTransform) cleared.insert(cleared.end(), {19, 20, 21});
        for (int i = 0; i < Q.rows(); ++i) {
            const bool rowCleared = std::find(cleared.begin(), cleared.end(), i) != cleared.end();
            for (int j = 0; j < Q.cols(); ++j) {
                const bool colCleared = std::find(cleared.begin(), cleared.end(), j) != cleared.end();
                // A cleared state loses its whole row and column. Zeroing the variances alone
                // would leave correlations without a variance to support them, which is no valid
                // covariance.
                EXPECT_EQ(Q(i, j), rowCleared || colCleared ? 0.0 : P(i, j)) << i << ", " << j;
            }
        }
    }
}

TEST(Reanchor, Speeds) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    Eigen::VectorXd x = filter->stateRef();
    // Chosen for whole results: √(9 + 16 + 144) = 13 in space and √(9 + 16) = 5 without the
    // vertical part.
    x.segment<3>(3) << 3, 4, 12;
    filter->setState(x);
    EXPECT_DOUBLE_EQ(filter->speed(), 13);
    EXPECT_DOUBLE_EQ(filter->horizontalSpeed(), 5);
}

} // namespace
