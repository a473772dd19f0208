// A measurement given with its Jacobian in factored form, H = D + U V, must
// be tested and applied exactly as the plain H is: the factored products are
// only a cheaper order of the same sums.

#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_jacobian_factors.h"

#include "filter_test_support.h"

#include "support/exception_message.h"
#include "util/tables/chi_squared.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <limits>
#include <string>
#include <vector>

namespace {

using odometry::EKFJacobianFactors;

// A track seen from trail poses (-1: the current pose, whose position and
// quaternion columns are apart), from one camera or two at each.
struct TrackShape {
    std::string name;
    std::vector<int> poses;
    bool stereo;
    bool timeShift;
    int repeats = 1; // observations per pose and camera, to reach 20
    bool fixedPoint = false; // a map point: no U and V, only the blocks
};

// Random factors of a visual track's shape: per observation a 2 × 7 block at
// its pose (3 + 4 apart at the current pose) and a 2 × 1 time-shift block, U
// dense, V over every observed pose and the time shift.
EKFJacobianFactors trackFactors(const odometry::EKFStateIndex &index, const TrackShape &shape, unsigned seed) {
    std::srand(seed);
    std::vector<int> observations;
    for (int pose : shape.poses)
        for (int k = 0; k < (shape.stereo ? 2 : 1) * shape.repeats; ++k) observations.push_back(pose);
    Eigen::Index width = shape.timeShift ? index.sft + 1 : 0;
    for (int pose : shape.poses)
        width =
            std::max<Eigen::Index>(width, std::max(index.positionIndex(pose) + 3, index.orientationIndex(pose) + 4));
    const Eigen::Index rows = 2 * static_cast<Eigen::Index>(observations.size());
    EKFJacobianFactors factors;
    factors.reset(rows, width, shape.fixedPoint ? 0 : 3);
    for (int pose : shape.fixedPoint ? std::vector<int>() : shape.poses) {
        factors.V().middleCols<3>(index.positionIndex(pose)) = Eigen::MatrixXd::Random(3, 3);
        factors.V().middleCols<4>(index.orientationIndex(pose)) = Eigen::MatrixXd::Random(3, 4);
    }
    if (!shape.fixedPoint) {
        factors.U() = Eigen::MatrixXd::Random(rows, 3);
        if (shape.timeShift) factors.V().col(index.sft) = Eigen::Vector3d::Random();
    }
    for (std::size_t l = 0; l < observations.size(); ++l) {
        const Eigen::Index row = 2 * static_cast<Eigen::Index>(l);
        const int pose = observations[l];
        if (pose >= 0) {
            factors.addBlock(row, index.positionIndex(pose), 2, 7) = Eigen::MatrixXd::Random(2, 7);
        } else {
            factors.addBlock(row, index.positionIndex(pose), 2, 3) = Eigen::MatrixXd::Random(2, 3);
            factors.addBlock(row, index.orientationIndex(pose), 2, 4) = Eigen::MatrixXd::Random(2, 4);
        }
        if (shape.timeShift) factors.addBlock(row, index.sft, 2, 1) = Eigen::Vector2d::Random();
    }
    return factors;
}

// s · rᵀ (H P Hᵀ + σ² s I)⁻¹ r, the statistic the gate compares.
double chiSquared(const odometry::EKF &filter, const Eigen::MatrixXd &H, const Eigen::VectorXd &r, double sigma) {
    const Eigen::MatrixXd P = filter.covarianceRef().topLeftCorner(H.cols(), H.cols());
    const Eigen::MatrixXd innovation =
        H * P * H.transpose() + sigma * sigma * S * Eigen::MatrixXd::Identity(r.size(), r.size());
    return S * r.dot(innovation.lu().solve(r));
}

double relativeDifference(const Eigen::MatrixXd &a, const Eigen::MatrixXd &b) {
    return (a - b).cwiseAbs().maxCoeff() / std::max(1e-300, b.cwiseAbs().maxCoeff());
}

const std::vector<TrackShape> &shapes() {
    static const std::vector<TrackShape> list = {
        {"mono, two poses", {0, 1}, false, false},
        {"mono, current pose and a gap", {-1, 2, 5}, false, true},
        {"stereo, one pose", {3}, true, true},
        {"stereo, six poses with gaps", {0, 1, 3, 4, 7, 9}, true, true},
        {"stereo, current pose first", {-1, 0, 1}, true, false},
        {"mono, twenty observations", {1, 4, 6, 8, 11}, false, true, 4},
        {"stereo, twenty observations at five poses", {0, 2, 3, 6, 8}, true, true, 2},
        {"stereo map point", {-1, 1, 2}, true, true, 1, true},
    };
    return list;
}

TEST(FactoredMeasurement, FactorsSumAsTheirParts) {
    const odometry::EKFStateIndex index(false, false, true, 10, 0);
    const EKFJacobianFactors factors = trackFactors(index, shapes()[1], 3);
    Eigen::MatrixXd expected = factors.U() * factors.V();
    for (const auto &b : factors.blocks()) expected.block(b.row, b.column, b.rows, b.cols) += factors.block(b);
    EXPECT_EQ(factors.dense(), expected);
}

// The gate's decision on both sides of its threshold, then the state and the
// covariance after the update, with and without the test's products reused.
TEST(FactoredMeasurement, TestAndUpdateEqualThePlainJacobians) {
    for (const TrackShape &shape : shapes()) {
        for (const bool afterTest : {true, false}) {
            odometry::Parameters p = filter_test::parametersWith(filter_test::LAYOUTS[1], 12);
            const auto plain = filter_test::randomizedFilter(p, 41);
            const auto factored = filter_test::randomizedFilter(p, 41);
            const Eigen::MatrixXd initial = plain->covarianceCopy();
            const EKFJacobianFactors factors = trackFactors(plain->stateIndex(), shape, 7);
            const Eigen::MatrixXd H = factors.dense();
            const Eigen::Index m = H.rows();
            const Eigen::VectorXd predicted = Eigen::VectorXd::Random(m);
            const Eigen::VectorXd direction = Eigen::VectorXd::Random(m);
            const double sigma = 0.05;
            const double unit = chiSquared(*plain, H, direction, sigma);
            const double quantile = util::chiSquared95Quantile(static_cast<std::size_t>(m));
            const std::string what = shape.name + (afterTest ? ", after its test" : ", alone");
            // The statistic scales with the residual's square: just inside,
            // then just outside the gate.
            for (const double share : {1 - 1e-6, 1 + 1e-6}) {
                const Eigen::VectorXd measured = predicted + std::sqrt(share * quantile / unit) * direction;
                EXPECT_EQ(factored->factoredMeasurementTest(factors, H, predicted, measured, sigma, -1),
                          share < 1 ? 0 : 3)
                    << what << ", " << share;
            }
            const Eigen::VectorXd measured = predicted + std::sqrt(0.5 * quantile / unit) * direction;
            if (afterTest) {
                ASSERT_EQ(plain->measurementTest(H, predicted, measured, sigma, -1), 0) << what;
                ASSERT_EQ(factored->factoredMeasurementTest(factors, H, predicted, measured, sigma, -1), 0) << what;
            } else {
                // Something in between, so that neither takes a test's products.
                plain->measurementTest(H.topRows(2), predicted.head(2), measured.head(2), 10 * sigma, -1);
                factored->measurementTest(H.topRows(2), predicted.head(2), measured.head(2), 10 * sigma, -1);
            }
            plain->measurementUpdate(H, predicted, measured, 0.02);
            factored->factoredMeasurementUpdate(factors, H, predicted, measured, 0.02);
            EXPECT_LT(relativeDifference(factored->stateRef(), plain->stateRef()), 1e-12) << what;
            EXPECT_LT(relativeDifference(factored->covarianceRef(), plain->covarianceRef()), 1e-12) << what;
            EXPECT_GT((plain->covarianceRef() - initial).norm(), 0) << what << ": the update changed the covariance";
        }
    }
}

TEST(FactoredMeasurement, FactorsOfAnotherShapeAreRefused) {
    odometry::Parameters p = filter_test::parametersWith(filter_test::LAYOUTS[1], 12);
    const auto filter = filter_test::randomizedFilter(p, 41);
    const EKFJacobianFactors factors = trackFactors(filter->stateIndex(), shapes()[0], 7);
    const Eigen::MatrixXd H = factors.dense();
    const Eigen::MatrixXd wider = Eigen::MatrixXd::Zero(H.rows(), H.cols() + 1);
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(H.rows());
    const Eigen::MatrixXd before = filter->covarianceCopy();
    EXPECT_EQ(
        messageOf<std::runtime_error>([&] { filter->factoredMeasurementTest(factors, wider, zero, zero, 0.1, -1); }),
        "Orvanta error: Factored Jacobian of 4 x " + std::to_string(H.cols()) + " for a Jacobian of 4 x " +
            std::to_string(H.cols() + 1) + ".");
    EXPECT_THROW(filter->factoredMeasurementUpdate(factors, H.topRows(2), zero.head(2), zero.head(2), 0.1),
                 std::runtime_error);
    EXPECT_EQ(filter->covarianceRef(), before);
    // Factors with a NaN where H has none: the test cannot pass, the update
    // refuses them.
    EKFJacobianFactors nan = trackFactors(filter->stateIndex(), shapes()[0], 7);
    nan.U()(1, 2) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(filter->factoredMeasurementTest(nan, H, zero, zero, 0.1, -1), 3);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { filter->factoredMeasurementUpdate(nan, H, zero, zero, 0.1); }),
              "Orvanta error: Filter update with a non-finite factored Jacobian.");
    EXPECT_EQ(filter->covarianceRef(), before);
    EKFJacobianFactors bad;
    bad.reset(2, 5, 3);
    EXPECT_THROW(bad.addBlock(1, 0, 2, 3), std::runtime_error);
    EXPECT_THROW(bad.addBlock(0, 3, 2, 3), std::runtime_error);
}

} // namespace
