/*
 * Checks which measurements the filter accepts and what an update then makes of them.
 * measurementTest returns 0 for accepted, 2 when the residual RMS exceeds its threshold and 3 when
 * the chi-squared test fails; chiSquaredTest gives 0 or 3 and takes a ready noise matrix instead
 * of a deviation. Several tests put residuals just inside and just outside the 95 % quantile, so a
 * small error in the statistic flips the result. The last tests compare measurementUpdate with the
 * formula over the whole state, and its two covariance forms with each other.
 */
#include "odometry/filter/ekf.h"

#include "filter_test_support.h"
#include "support/exception_message.h"
#include "util/tables/chi_squared.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// One row measuring the first velocity value: with the default prior
// variance 0.01 (scaled 2500) and σ = 0.1, S = 5000 and d = s r² / S = 50 r².
Eigen::MatrixXd velocityRow() {
    // Four columns are enough to reach the velocity value in column 3. A Jacobian may be narrower
    // than the state, and the columns it lacks count as zero.
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(1, 4);
    H(0, 3) = 1;
    return H;
}

Eigen::VectorXd scalar(double value) { return Eigen::VectorXd::Constant(1, value); }

TEST(ChiSquaredGate, OneRowAcceptsUpToTheQuantile) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    const struct {
        double statistic;
        // The 95 % quantile for one degree of freedom is about 3.841, so 3.84 and 3.85 lie on
        // either side of it.
        int expected;
    } cases[] = {{0, 0}, {3.84, 0}, {3.85, 3}, {100, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.statistic);
        // Inverts d = 50 r²: a statistic of 3.84 needs r = √0.0768 ≈ 0.277.
        const double r = std::sqrt(c.statistic / 50);
        EXPECT_EQ(filter->measurementTest(velocityRow(), scalar(1.0), scalar(1.0 + r), 0.1, -1), c.expected);
        // The same gate with the noise given as a scaled variance, 2500, where measurementTest
        // took the deviation 0.1. Both must reach the same verdict.
        EXPECT_EQ(filter->chiSquaredTest(scalar(r), velocityRow(), Eigen::MatrixXd::Constant(1, 1, 0.01 * S)),
                  c.expected);
    }
}

TEST(ChiSquaredGate, TwoRowsUseTheirOwnQuantile) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(2, 5);
    H(0, 3) = 1;
    H(1, 4) = 1;
    // d = 50 |r|² again; the 2-dof quantile is 5.991.
    for (const auto &[statistic, expected] : {std::pair{5.99, 0}, std::pair{6.0, 3}}) {
        // The two rows are uncorrelated with equal variance, so only the length of r matters and
        // not its direction. Judged by the one-row quantile 3.84, the 5.99 case would be rejected.
        const Eigen::Vector2d r = Eigen::Vector2d(1, 1).normalized() * std::sqrt(statistic / 50);
        EXPECT_EQ(filter->measurementTest(H, Eigen::Vector2d::Zero(), r, 0.1, -1), expected) << statistic;
    }
}

TEST(MeasurementTest, ResultCodes) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    const Eigen::MatrixXd H4 = Eigen::MatrixXd::Identity(4, 6);
    const Eigen::VectorXd zero4 = Eigen::VectorXd::Zero(4);
    const Eigen::VectorXd off4 = Eigen::VectorXd::Constant(4, 0.5);
    const struct {
        const char *name;
        Eigen::MatrixXd H;
        Eigen::VectorXd predicted, measured;
        // A negative value turns the matching test off: sigma the chi-squared test, rms the
        // residual test. Zero keeps the test on, and since an exact match passes, the residual RMS
        // has to be strictly above the threshold to fail. With sigma = 10 the scaled noise is
        // 2.5e7, so off4 gives a statistic of at most 4 · 0.25 · 250000 / 2.5e7 = 0.01 and passes.
        double sigma, rms;
        int expected;
    } cases[] = {
        {"both tests off", H4, zero4, Eigen::VectorXd::Constant(4, 1e6), -1, -1, 0},
        {"any residual fails a zero threshold", H4, zero4, Eigen::VectorXd::Constant(4, 1e-9), -1, 0, 2},
        {"an exact match passes a zero threshold", H4, off4, off4, 1, 0, 0},
        {"residual RMS below the threshold", H4, zero4, off4, -1, 0.6, 0},
        {"residual RMS above the threshold", H4, zero4, off4, -1, 0.4, 2},
        // RMS over the rows of H: √(2 / 4) ≈ 0.71, not √(2 / 2) = 1.
        {"RMS divides by the rows of H", H4, Eigen::Vector2d::Zero(), Eigen::Vector2d(1, 1), -1, 0.8, 0},
        {"residual test first", H4, zero4, Eigen::VectorXd::Constant(4, 100), 1e-3, 1, 2},
        {"chi-squared rejects", H4, zero4, off4, 1e-3, -1, 3},
        {"chi-squared accepts", H4, zero4, off4, 10, -1, 0},
        // No quantile exists beyond 200 degrees of freedom.
        {"too many rows", Eigen::MatrixXd::Zero(201, 6), Eigen::VectorXd::Zero(201), Eigen::VectorXd::Zero(201), 1, -1,
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::VectorXd x = filter->stateRef();
        const Eigen::MatrixXd P = filter->covarianceCopy();
        EXPECT_EQ(filter->measurementTest(c.H, c.predicted, c.measured, c.sigma, c.rms), c.expected);
        // Testing must leave the filter as it was, whatever the verdict, so that a rejected
        // measurement leaves no trace.
        EXPECT_EQ(filter->stateRef(), x);
        EXPECT_EQ(filter->covarianceRef(), P);
    }
}

// A track's Jacobian: dense over the core and the trail poses it was seen
// from, zero between them. The gate must judge with the whole S = H P Hᵀ + R
// of the plain product (it builds S from H's non-zero column runs and only
// in part): a residual just inside the quantile passes, just outside fails.
TEST(MeasurementTest, TrackJacobianIsJudgedWithThePlainInnovationCovariance) {
    odometry::Parameters p;
    p.core.cameraTrailLength = 8;
    const auto filter = filter_test::randomizedFilter(p, 31);
    const odometry::EKFStateIndex &index = filter->stateIndex();
    const struct {
        int rows;
        std::vector<int> poses;
    } cases[] = {{2, {0}}, {6, {1, 4}}, {12, {0, 2, 3, 7}}, {20, {1, 2, 3, 4, 5, 6}}};
    const double sigma = 0.01;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rows);
        // Eigen's Random draws from std::rand, so a fixed seed gives each case the same Jacobian
        // on every run.
        std::srand(unsigned(c.rows));
        // Ends with the last pose seen, seven columns per pose, so the cases differ in width as
        // well as in the gaps between poses.
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(c.rows, index.positionIndex(c.poses.back()) + 7);
        H.leftCols(10) = Eigen::MatrixXd::Random(c.rows, 10);
        for (int pose : c.poses) H.middleCols(index.positionIndex(pose), 7) = Eigen::MatrixXd::Random(c.rows, 7);
        // The Jacobian covers only the leading state entries, so the rest of the covariance cannot
        // enter H P Hᵀ.
        const Eigen::MatrixXd P = filter->covarianceCopy().topLeftCorner(H.cols(), H.cols());
        const Eigen::MatrixXd innovation =
            H * P * H.transpose() + Eigen::MatrixXd::Identity(c.rows, c.rows) * sigma * sigma * S;
        // The statistic s rᵀ S⁻¹ r of a direction r, scaled onto the quantile.
        const Eigen::VectorXd direction = Eigen::VectorXd::LinSpaced(c.rows, 1, -0.5);
        // Solved with a general LU on the full matrix, independent of how the filter builds its
        // own.
        const double unit = S * direction.dot(innovation.lu().solve(direction));
        const double quantile = util::chiSquared95Quantile(std::size_t(c.rows));
        // Scaling r by k scales the statistic by k², hence the square root below. With two rows
        // the quantile is 5.991 and the residuals give about 5.985 and 5.997, so an error of a few
        // thousandths in the statistic is enough to fail.
        for (const auto &[share, expected] : {std::pair{0.999, 0}, std::pair{1.001, 3}}) {
            const Eigen::VectorXd r = direction * std::sqrt(share * quantile / unit);
            EXPECT_EQ(filter->measurementTest(H, Eigen::VectorXd::Zero(c.rows), r, sigma, -1), expected) << share;
        }
    }
}

TEST(MeasurementTest, NonFiniteMeasurementCannotPass) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    const double nan = std::nan("");
    // The result is 3 and not 2 although the RMS test is on: NaN is not above a threshold, so it
    // is the chi-squared step that has to reject it.
    EXPECT_EQ(filter->measurementTest(velocityRow(), scalar(0), scalar(nan), 0.1, 1), 3);
    Eigen::MatrixXd H = velocityRow();
    // Placed in a column that is otherwise zero, so a search for non-zero columns must not skip
    // it. The residual is zero, which would pass with a finite Jacobian.
    H(0, 0) = nan;
    EXPECT_EQ(filter->measurementTest(H, scalar(0), scalar(0), 0.1, -1), 3);
    // A NaN deviation is not negative, so it must not be taken for a test that is turned off.
    EXPECT_EQ(filter->measurementTest(velocityRow(), scalar(0), scalar(0), nan, -1), 3);
}

TEST(MeasurementTest, MismatchedLengthsAreRefused) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    EXPECT_EQ(errorOf([&] {
                  filter->measurementTest(Eigen::MatrixXd::Identity(2, 4), Eigen::Vector2d::Zero(),
                                          Eigen::Vector3d::Zero(), 1, -1);
              }),
              "Orvanta error: Predicted and measured values differ in length: 2 and 3.");
    EXPECT_EQ(errorOf([&] {
                  filter->measurementUpdate(Eigen::MatrixXd::Identity(3, 4), Eigen::Vector2d::Zero(),
                                            Eigen::Vector2d::Zero(), 1);
              }),
              "Orvanta error: Measurement of 2 values has a Jacobian of 3 rows.");
    EXPECT_EQ(errorOf([&] {
                  // The default state has 160 entries, so a Jacobian of 161 columns is one too
                  // wide. A narrower one is accepted.
                  filter->measurementUpdate(Eigen::MatrixXd::Identity(2, 161), Eigen::Vector2d::Zero(),
                                            Eigen::Vector2d::Zero(), 1);
              }),
              "Orvanta error: Measurement of 2 x 161 with noise 2 x 2 does not fit a state of 160.");
}

// A NaN statistic compares as neither large nor small; it must not read as
// an accepted measurement, as it did once.
TEST(ChiSquaredTest, NonFiniteInputCannotPass) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    const double nan = std::nan("");
    const Eigen::MatrixXd R = Eigen::MatrixXd::Constant(1, 1, 0.01 * S);
    Eigen::MatrixXd nanRow = velocityRow();
    nanRow(0, 3) = nan;
    const struct {
        const char *name;
        Eigen::VectorXd innovation;
        Eigen::MatrixXd H;
        Eigen::MatrixXd R;
    } cases[] = {
        {"innovation", scalar(nan), velocityRow(), R},
        {"Jacobian", scalar(0.01), nanRow, R},
        {"noise", scalar(0.01), velocityRow(), Eigen::MatrixXd::Constant(1, 1, nan)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filter->chiSquaredTest(c.innovation, c.H, c.R), 3);
    }
    // The control: with finite input the statistic is 50 · 0.01² = 0.005, so the rejections above
    // come from the NaN alone.
    EXPECT_EQ(filter->chiSquaredTest(scalar(0.01), velocityRow(), R), 0) << "the same measurement, finite";
}

TEST(ChiSquaredTest, EmptyPassesAndOversizedThrows) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    // No rows means nothing to object to, so the result is acceptance and not an error.
    EXPECT_EQ(filter->chiSquaredTest(Eigen::VectorXd(), Eigen::MatrixXd(0, 3), Eigen::MatrixXd(0, 0)), 0);
    // 201 rows exceed the largest quantile, 200. This call throws, whereas measurementTest answers
    // 3 for the same size.
    EXPECT_THROW(filter->chiSquaredTest(Eigen::VectorXd::Zero(201), Eigen::MatrixXd::Zero(201, 3),
                                        Eigen::MatrixXd::Identity(201, 201)),
                 std::out_of_range);
}

TEST(MeasurementUpdate, NarrowJacobianCorrectsEveryCorrelatedEntry) {
    odometry::Parameters p;
    p.core.cameraTrailLength = 6;
    const auto filter = filter_test::randomizedFilter(p, 21);
    const int n = filter->stateSize();
    const Eigen::VectorXd x = filter->stateRef();
    const Eigen::MatrixXd P = filter->covarianceCopy();
    Eigen::MatrixXd H(3, 2);
    // Touches only the first two state entries; the others can move only through their correlation
    // with these.
    H << 1, 0.5, -0.3, 1, 0.2, 0.2;
    const Eigen::Vector3d predicted(0.1, 0.2, 0.3), measured(0.15, 0.1, 0.32);
    const double sigma = 0.002;
    filter->measurementUpdate(H, predicted, measured, sigma);

    // The same Jacobian padded with zero columns to the full state, so that the plain formulas
    // apply.
    Eigen::MatrixXd wide = Eigen::MatrixXd::Zero(3, n);
    wide.leftCols(2) = H;
    // With sigma = 0.002 the scaled noise comes to 4e-6 · 250000 = 1 on the diagonal.
    const Eigen::MatrixXd R = Eigen::Matrix3d::Identity() * sigma * sigma * S;
    const Eigen::MatrixXd K = P * wide.transpose() * (wide * P * wide.transpose() + R).inverse();
    Eigen::VectorXd expected = x + K * (measured - predicted);
    const odometry::EKFStateIndex &index = filter->stateIndex();
    // Starts at -1 to include the current orientation. The additive correction takes quaternions
    // off unit length and the filter normalises them afterwards, so the expected state must do the
    // same.
    for (int i = -1; i < filter->camPoseCount(); ++i) expected.segment<4>(index.orientationIndex(i)).normalize();
    EXPECT_LT((filter->stateRef() - expected).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_LT((filter->covarianceRef() - (P - K * wide * P)).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_GT((filter->stateRef() - x).tail(7).cwiseAbs().maxCoeff(), 1e-6) << "the last trail pose moves too";
}

TEST(MeasurementUpdate, JosephAndStandardFormsAgree) {
    odometry::Parameters standard;
    odometry::Parameters joseph;
    joseph.core.ekfUpdateVariant = true;
    const auto a = filter_test::randomizedFilter(standard, 21);
    // The same seed gives both filters the same state and covariance, so any difference at the end
    // comes from the form of the update.
    const auto b = filter_test::randomizedFilter(joseph, 21);
    // Used only as a source of dense numbers; that the rows come from a covariance matrix plays no
    // part.
    const Eigen::MatrixXd H = filter_test::randomCovariance(30, 1, 5).topRows(4);
    const Eigen::Vector4d predicted(0.1, 0.2, 0.3, 0.4), measured(0.11, 0.19, 0.3, 0.42);
    a->measurementUpdate(H, predicted, measured, 0.01);
    b->measurementUpdate(H, predicted, measured, 0.01);
    EXPECT_LT((a->stateRef() - b->stateRef()).cwiseAbs().maxCoeff(), 1e-12);
    // The two forms are equal in exact arithmetic for this gain but round differently, so they are
    // compared with a tolerance.
    EXPECT_LT((a->covarianceRef() - b->covarianceRef()).cwiseAbs().maxCoeff(), 1e-9);
}

} // namespace
