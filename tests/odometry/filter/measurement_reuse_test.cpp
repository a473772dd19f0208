// The update that follows an accepted outlier test reuses what the test
// computed; its result must stay that of the textbook update, whatever
// happened to the filter or the Jacobian in between.

#include "odometry/filter/ekf.h"

#include "filter_test_support.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cmath>
#include <functional>
#include <string>

namespace {

struct Expected {
    Eigen::VectorXd x;
    Eigen::MatrixXd P;
};

// x + K ν and P − K H̄ P with K = P H̄ᵀ (H̄ P H̄ᵀ + R)⁻¹ over the whole state,
// then the filter's quaternion normalisation.
Expected textbookUpdate(const odometry::EKF &filter, const Eigen::MatrixXd &H, const Eigen::VectorXd &residual,
                        double sigma) {
    const int n = filter.stateSize();
    const Eigen::MatrixXd P = filter.covarianceCopy();
    Eigen::MatrixXd wide = Eigen::MatrixXd::Zero(H.rows(), n);
    wide.leftCols(H.cols()) = H;
    const Eigen::MatrixXd R = Eigen::MatrixXd::Identity(H.rows(), H.rows()) * sigma * sigma * S;
    const Eigen::MatrixXd K = P * wide.transpose() * (wide * P * wide.transpose() + R).inverse();
    Expected e{filter.stateRef() + K * residual, P - K * wide * P};
    const odometry::EKFStateIndex &index = filter.stateIndex();
    for (int i = -1; i < filter.camPoseCount(); ++i) e.x.segment<4>(index.orientationIndex(i)).normalize();
    return e;
}

// A visual-track-like Jacobian: dense rows over the core and over a few trail
// poses, zero over the poses the track was not seen from.
Eigen::MatrixXd trackJacobian(const odometry::EKFStateIndex &index, int rows, const std::vector<int> &poses,
                              unsigned seed) {
    std::srand(seed);
    const int width = index.positionIndex(poses.back()) + 7;
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(rows, width);
    H.leftCols(10) = Eigen::MatrixXd::Random(rows, 10);
    for (int pose : poses) H.middleCols(index.positionIndex(pose), 7) = Eigen::MatrixXd::Random(rows, 7);
    return H;
}

// P(row, col) and P(col, row) grow by the same small amount.
void changeCovariancePair(odometry::EKF &filter, int row, int col) {
    Eigen::MatrixXd P = filter.covarianceCopy();
    const double change = 0.01 * std::sqrt(P(row, row) * P(col, col));
    P(row, col) += change;
    P(col, row) += change;
    filter.setCovariance(P);
}

TEST(MeasurementUpdate, AfterItsTestEqualsTheTextbookUpdate) {
    using Filter = odometry::EKF;
    struct Case {
        std::string name;
        bool joseph;
        int rows;
        std::vector<int> poses;
        double updateSigma; // the test's is 0.05
        // Runs between the test and the update; may change the Jacobian.
        std::function<void(Filter &, Eigen::MatrixXd &)> between;
    };
    const auto nothing = [](Filter &, Eigen::MatrixXd &) {};
    const std::vector<Case> cases = {
        {"plain", false, 6, {0, 2, 3}, 0.05, nothing},
        {"other update noise", false, 40, {0, 1, 2, 4, 6, 7, 9, 10, 12, 14, 16, 19}, 0.002, nothing},
        {"joseph", true, 8, {1, 5}, 0.002, nothing},
        {"covariance changed",
         false,
         6,
         {0, 3},
         0.002,
         [](Filter &f, Eigen::MatrixXd &) { f.setCovariance(1.01 * f.covarianceCopy()); }},
        {"prediction between",
         false,
         6,
         {0, 3},
         0.002,
         [](Filter &f, Eigen::MatrixXd &) {
             f.processImu(1.0, Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3d(0, 0, 9.8));
             f.processImu(1.01, Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3d(0, 0, 9.8));
         }},
        // One symmetric pair of entries: in a row the Jacobian meets (pose 3)
        // against a column it does not, then between two poses it does not meet.
        {"covariance changed in a row the track meets",
         false,
         6,
         {0, 3},
         0.002,
         [](Filter &f, Eigen::MatrixXd &) {
             const int row = f.stateIndex().positionIndex(3) + 1, col = f.stateIndex().positionIndex(5) + 2;
             changeCovariancePair(f, row, col);
         }},
        {"covariance changed off the track's rows",
         false,
         6,
         {0, 3},
         0.002,
         [](Filter &f, Eigen::MatrixXd &) {
             changeCovariancePair(f, f.stateIndex().positionIndex(5), f.stateIndex().positionIndex(6) + 1);
         }},
        {"jacobian changed in place", false, 6, {0, 3}, 0.002, [](Filter &, Eigen::MatrixXd &H) { H(1, 4) += 0.25; }},
        {"another test between",
         false,
         6,
         {0, 3},
         0.002,
         [](Filter &f, Eigen::MatrixXd &H) {
             f.chiSquaredTest(Eigen::Vector2d(0.01, 0.02), H.topRows(2), Eigen::Matrix2d::Identity() * S);
         }},
    };
    for (const Case &c : cases) {
        odometry::Parameters p;
        p.core.ekfUpdateVariant = c.joseph;
        const auto filter = filter_test::randomizedFilter(p, 31);
        Eigen::MatrixXd H = trackJacobian(filter->stateIndex(), c.rows, c.poses, 5);
        const Eigen::VectorXd predicted = Eigen::VectorXd::Random(c.rows);
        const Eigen::VectorXd measured = predicted + 1e-3 * Eigen::VectorXd::Random(c.rows);
        ASSERT_EQ(filter->measurementTest(H, predicted, measured, 0.05, -1), 0) << c.name;
        c.between(*filter, H);
        const Expected expected = textbookUpdate(*filter, H, measured - predicted, c.updateSigma);
        filter->measurementUpdate(H, predicted, measured, c.updateSigma);
        const Eigen::MatrixXd &P = filter->covarianceRef();
        EXPECT_LT((filter->stateRef() - expected.x).norm(), 1e-9 * expected.x.norm()) << c.name;
        EXPECT_LT((P - expected.P).norm(), 1e-9 * expected.P.norm()) << c.name;
        if (!c.joseph) {
            EXPECT_EQ(P, P.transpose()) << c.name << ": a symmetric covariance stays symmetric";
        }
    }
}

} // namespace
