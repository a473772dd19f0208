// Order-5 splines: constant matrices, windows and ranges, time derivatives and
// every knot Jacobian against central differences.

#include "calibcore/spline/se3_spline.h"
#include "calibcore/spline/so3_jacobians.h"
#include "spline_fixtures.h"
#include "support/exception_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using calibcore::RdSpline;
using calibcore::So3Spline;
using spline_fixtures::knotDerivative;
using spline_fixtures::leftDifference;
using spline_fixtures::randomSpline;
using spline_fixtures::SPACING_NS;
using spline_fixtures::Spline;
using testing::HasSubstr;

using Mat5 = Eigen::Matrix<double, 5, 5>;

// Each table is the matrix times 4! = 24, which makes its entries whole numbers. Blend rows belong
// to the knots of a window and columns to the powers of u, so column 0 sums to 1 + 11 + 11 + 1 + 0
// = 24: the weights add up to one. Row j of the cumulative table is the sum of blend rows j to 4,
// so its second row starts with 11 + 11 + 1 + 0 = 23.
TEST(SplineMatrices, EqualTheTablesTimes24) {
    Mat5 blend, cumulative, derivatives;
    blend << 1, -4, 6, -4, 1, 11, -12, -6, 12, -4, 11, 12, -6, -12, 6, 1, 4, 6, 4, -4, 0, 0, 0, 0, 1;
    cumulative << 24, 0, 0, 0, 0, 23, 4, -6, 4, -1, 12, 16, 0, -8, 3, 1, 4, 6, 4, -3, 0, 0, 0, 0, 1;
    // Row d, column k holds k!/(k − d)!, the factor that d derivatives bring to u^k. Row 2 ends in
    // 12 because the second derivative of u⁴ is 12u².
    derivatives << 1, 1, 1, 1, 1, 0, 1, 2, 3, 4, 0, 0, 2, 6, 12, 0, 0, 0, 6, 24, 0, 0, 0, 0, 24;
    EXPECT_LT((RdSpline<3, 5>::blend_matrix_ * 24 - blend).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((So3Spline<5>::cumulative_blend_matrix_ * 24 - cumulative).cwiseAbs().maxCoeff(), 1e-12);
    // The extra parentheses keep the comma in RdSpline<3, 5> from splitting the macro's arguments.
    // These entries are whole numbers and are compared exactly, while fractions such as 1/24 above
    // need a tolerance.
    EXPECT_EQ((RdSpline<3, 5>::derivative_coeffs_), derivatives);
    EXPECT_EQ(So3Spline<5>::derivative_coeffs_, derivatives);
}

TEST(SplineWindow, CoefficientsAtTheStartOfAWindow) {
    // A window starts at u = 0: the blending weights of its five knots.
    RdSpline<3, 5> rd(SPACING_NS, 0);
    // Six knots give two windows, and the one that starts at SPACING_NS uses knots 1 to 5. The
    // knots can be zero because the weights read from J do not depend on knot values.
    for (int k = 0; k < 6; ++k) rd.knotsPushBack(Eigen::Vector3d::Zero());
    RdSpline<3, 5>::JacobianStruct J;
    rd.evaluate<0>(SPACING_NS, &J);
    EXPECT_EQ(J.start_idx, 1u);
    // With u = 0 the powers (1, u, u², u³, u⁴) leave just column 0 of the blend matrix. The fifth
    // knot still has weight zero, so it enters the window without a jump.
    const double expected[5] = {1.0 / 24, 11.0 / 24, 11.0 / 24, 1.0 / 24, 0};
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(J.knot_derivs[k], expected[k], 1e-15);

    // Unit(0) is the power vector at u = 0 and picks column 0 of the cumulative matrix: 24, 23,
    // 12, 1 and 0, each over 24.
    const Eigen::Matrix<double, 5, 1> cumulative =
        So3Spline<5>::cumulative_blend_matrix_ * Eigen::Matrix<double, 5, 1>::Unit(0);
    const Eigen::Matrix<double, 5, 1> expectedCumulative(1, 23.0 / 24, 0.5, 1.0 / 24, 0);
    EXPECT_LT((cumulative - expectedCumulative).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(SplineWindow, InverseSpacingPowersOf10Ms) {
    const RdSpline<3, 5> rd(SPACING_NS, 0);
    // The spacing is 0.01 s, so its inverse is 100 and entry k is 100^k. A derivative of order d
    // in u becomes one in seconds when it is multiplied by entry d.
    const double expected[5] = {1, 100, 1e4, 1e6, 1e8};
    for (int k = 0; k < 5; ++k) EXPECT_DOUBLE_EQ(rd.invSpacingPowers()[k], expected[k]);
    const So3Spline<5> so3(SPACING_NS, 0);
    for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(so3.invSpacingPowers()[k], expected[k]);
}

TEST(SplineWindow, ValidRangeEndsOneNanosecondBeforeTheLastWindowIsIncomplete) {
    const std::int64_t start = 123456;
    const Spline spline = randomSpline(9, 1, start);
    EXPECT_EQ(spline.minTimeNs(), start);
    // Nine knots of order 5 give 9 − 4 = 5 windows. With a spacing of 1e7 ns the last valid time
    // is 123456 + 50000000 − 1 = 50123455.
    EXPECT_EQ(spline.maxTimeNs(), start + (9 - 4) * SPACING_NS - 1);
    // Both ends evaluate: the last window is knots 4 .. 8.
    typename Spline::PoseJacobianStruct J;
    spline.pose(spline.minTimeNs(), &J);
    EXPECT_EQ(J.start_idx, 0u);
    spline.pose(spline.maxTimeNs(), &J);
    EXPECT_EQ(J.start_idx, 4u);
    // One nanosecond later the offset from the start is 5e7, which selects window 5. That window
    // would need knots 5 to 9, and 5 + 5 <= 9 does not hold.
    EXPECT_THAT(errorOf([&] { spline.pose(spline.maxTimeNs() + 1); }), HasSubstr("size_t(s + N) <= knots_.size()"));
    EXPECT_THAT(errorOf([&] { spline.pose(start - 1); }), HasSubstr("st_ns >= 0"));
    // The position spline refuses the same time when it is asked directly, so the bound does not
    // depend on going through pose().
    EXPECT_THAT(errorOf([&] { spline.getPosSpline().evaluate<2>(spline.maxTimeNs() + 1); }),
                HasSubstr("size_t(s + N) <= knots_.size()"));
}

TEST(SplineWindow, MismatchedComponentsAreABrokenInvariant) {
    Spline spline = randomSpline(8, 2);
    // This moves the rotation spline alone. The position spline keeps its start, so the two
    // components no longer agree on the first time.
    spline.getSo3Spline().setStartTimeNs(5);
    EXPECT_THAT(errorOf([&] { spline.minTimeNs(); }), HasSubstr("so3_spline_.minTimeNs() == pos_spline_.minTimeNs()"));
    spline = randomSpline(8, 2);
    // A fresh spline makes the start times agree again. Dropping one rotation knot leaves 7
    // against 8, which moves the end of the rotation range one spacing earlier.
    spline.getSo3Spline().getKnots().pop_back();
    EXPECT_THAT(errorOf([&] { spline.maxTimeNs(); }), HasSubstr("so3_spline_.maxTimeNs() == pos_spline_.maxTimeNs()"));
    // A residual at time 0 does not reach the removed knot, yet it is refused, because
    // accelResidual compares the knot counts and not just the window it needs.
    EXPECT_THAT(errorOf([&] {
                    spline.accelResidual(0, Eigen::Vector3d::Zero(), calibcore::CalibAccelBias<double>(),
                                         Eigen::Vector3d::Zero());
                }),
                HasSubstr("so3_spline_.getKnots().size() == pos_spline_.getKnots().size()"));
}

TEST(ConstantKnots, GiveTheKnotAndNoMotion) {
    Spline spline(SPACING_NS, 0);
    const util::SE3d knot = util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(1, -2, 3),
                                                                  util::lie::so3Exp(Eigen::Vector3d(0.4, 0.1, -0.7)));
    // Seven knots make three windows. The times below cover the start of the first window, a point
    // a third of the way into it, and the last valid nanosecond.
    spline.setKnots(knot, 7);
    for (std::int64_t t : {std::int64_t(0), std::int64_t(3333333), spline.maxTimeNs()}) {
        EXPECT_LT((spline.getPosSpline().evaluate<0>(t) - knot.translation()).norm(), 1e-12);
        EXPECT_LT(spline.getPosSpline().evaluate<1>(t).norm(), 1e-9);
        // The bounds widen with the order of the derivative because each order multiplies rounding
        // errors by another 1/0.01 s = 100.
        EXPECT_LT(spline.getPosSpline().evaluate<2>(t).norm(), 1e-6);
        typename So3Spline<5>::JacobianStruct J;
        const Eigen::Quaterniond R = spline.getSo3Spline().evaluate(t, &J);
        EXPECT_LT(leftDifference(knot.rotation(), R).norm(), 1e-12);
        EXPECT_LT(spline.getSo3Spline().velocityBody(t).norm(), 1e-12);
        // H_i = c(i)·I: entries (1 − c1), (c1 − c2), (c2 − c3), (c3 − c4), c4.
        const std::int64_t st = t % SPACING_NS;
        // The spline starts at 0, so the remainder of t is the offset within its window; 3333333
        // ns gives u = 0.3333333.
        const double u = double(st) / double(SPACING_NS);
        const Eigen::Matrix<double, 5, 1> q(1, u, u * u, u * u * u, u * u * u * u);
        const Eigen::Matrix<double, 5, 1> c = So3Spline<5>::cumulative_blend_matrix_ * q;
        // Equal knots have identity rotations between them, which reduces each knot's Jacobian to
        // a multiple of the identity. At u = 0, c = (1, 23/24, 1/2, 1/24, 0) gives 1/24, 11/24,
        // 11/24, 1/24 and 0, the same weights as for positions.
        const double expected[5] = {1 - c(1), c(1) - c(2), c(2) - c(3), c(3) - c(4), c(4)};
        for (int k = 0; k < 5; ++k) {
            EXPECT_LT((J.knot_derivs[k] - expected[k] * Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-12);
        }
    }
}

// Times inside windows and at a window start.
class SplineDerivatives : public testing::TestWithParam<std::int64_t> {};

TEST_P(SplineDerivatives, TimeDerivativesEqualFiniteDifferences) {
    const Spline spline = randomSpline(10, 3);
    const std::int64_t t = GetParam();
    const std::int64_t h = 1000; // 1 µs
    const auto &pos = spline.getPosSpline();
    // The two samples lie 2h apart and h is in nanoseconds, so the divisor is 2e-9 · 1000 = 2e-6
    // s. The bound below is relative for speeds above 1 and absolute for smaller ones.
    const Eigen::Vector3d velocity = (pos.evaluate<0>(t + h) - pos.evaluate<0>(t - h)) / (2e-9 * h);
    EXPECT_LT((pos.evaluate<1>(t) - velocity).norm(), 1e-6 * std::max(1.0, velocity.norm()));
    // Acceleration is differenced from the analytic velocity, which was checked just above. A
    // second difference of positions would divide by h² and let rounding swamp the result.
    const Eigen::Vector3d acceleration = (pos.evaluate<1>(t + h) - pos.evaluate<1>(t - h)) / (2e-9 * h);
    EXPECT_LT((pos.evaluate<2>(t) - acceleration).norm(), 1e-5 * std::max(1.0, acceleration.norm()));

    // Body rate: R(t)⁻¹·R(t + h) = Exp(ω·h).
    const auto &so3 = spline.getSo3Spline();
    // The rate is centred on t: the relative rotation from t − h to t + h, expressed in the body
    // frame, is turned into a rotation vector and divided by the 2h between them.
    const Eigen::Vector3d rate =
        (util::lie::so3Log(so3.evaluate(t - h).conjugate() * so3.evaluate(t + h))) / (2e-9 * h);
    EXPECT_LT((so3.velocityBody(t) - rate).norm(), 1e-6 * std::max(1.0, rate.norm()));

    // bodyTwist is the pose's right increment per second of time shift.
    const util::SE3d before = spline.pose(t - h), after = spline.pose(t + h), now = spline.pose(t);
    Eigen::Matrix<double, 6, 1> twist;
    // The translation part comes first and is turned into the body frame by R(t)⁻¹; the rotation
    // part is the body rate from above. Swapping the halves or leaving the velocity in the world
    // frame would fail here.
    twist << now.rotation().conjugate() * (after.translation() - before.translation()) / (2e-9 * h), rate;
    EXPECT_LT((spline.bodyTwist(t) - twist).norm(), 1e-6 * std::max(1.0, twist.norm()));
}

// 30000000 is where window 3 starts, so t − h falls in window 2 and the differences span a knot.
// They still converge there, because an order-5 spline with uniform knots is continuous up to its
// third derivative.
INSTANTIATE_TEST_SUITE_P(Times, SplineDerivatives,
                         testing::Values(std::int64_t(12345678), std::int64_t(30000000), std::int64_t(47777777)));

class KnotJacobians : public testing::TestWithParam<std::int64_t> {
protected:
    const Spline spline = randomSpline(10, 4);
    // Compared against central differences with step 1e-6.
    static constexpr double tolerance = 1e-6;

    // Checks the five knots that influence a window. The caller gives the index of the first knot,
    // a function from the local index k to the analytic block, and the function f to be
    // differentiated numerically. Columns 0 to 2 of a block belong to the knot's translation and
    // columns 3 to 5 to its rotation.
    template <class Analytic>
    void expectKnots(std::size_t start, const Analytic &analytic,
                     const std::function<Eigen::VectorXd(const Spline &)> &f) {
        for (int k = 0; k < 5; ++k) {
            // Jacobian blocks are numbered within the window, whereas the knot to be moved is
            // numbered within the spline, hence start + k.
            const Eigen::MatrixXd numeric = knotDerivative(spline, start + k, f);
            const Eigen::MatrixXd expected = analytic(k);
            // The bound grows with the size of the numeric block, since second derivatives carry a
            // factor of 1e4 from the spacing and lose absolute accuracy accordingly.
            EXPECT_LT((expected - numeric).cwiseAbs().maxCoeff(), tolerance * std::max(1.0, numeric.norm()))
                << "knot " << k << "\nanalytic\n"
                << expected << "\nnumeric\n"
                << numeric;
        }
    }
};

TEST_P(KnotJacobians, EvaluateAndVelocity) {
    const std::int64_t t = GetParam();
    RdSpline<3, 5>::JacobianStruct Jp0, Jp2;
    spline.getPosSpline().evaluate<0>(t, &Jp0);
    spline.getPosSpline().evaluate<2>(t, &Jp2);
    // A position depends on a knot's translation through one scalar weight, the same for x, y and
    // z, and not on its rotation. The last three columns therefore stay zero, and the comparison
    // also proves that they should.
    const auto positionBlock = [](double factor) {
        Eigen::MatrixXd block = Eigen::MatrixXd::Zero(3, 6);
        block.leftCols(3) = factor * Eigen::Matrix3d::Identity();
        return block;
    };
    expectKnots(
        Jp0.start_idx, [&](int k) { return positionBlock(Jp0.knot_derivs[k]); },
        [&](const Spline &s) -> Eigen::VectorXd { return s.getPosSpline().evaluate<0>(t); });
    expectKnots(
        Jp2.start_idx, [&](int k) { return positionBlock(Jp2.knot_derivs[k]); },
        [&](const Spline &s) -> Eigen::VectorXd { return s.getPosSpline().evaluate<2>(t); });

    So3Spline<5>::JacobianStruct JR, Jw;
    const Eigen::Quaterniond R = spline.getSo3Spline().evaluate(t, &JR);
    // The mirror image for rotations: a full 3×3 block in the rotation columns and zeros for the
    // translation.
    const auto rotationBlock = [](const Eigen::Matrix3d &m) {
        Eigen::MatrixXd block = Eigen::MatrixXd::Zero(3, 6);
        block.rightCols(3) = m;
        return block;
    };
    // A rotation cannot be differenced entry by entry, so f measures the change against the fixed,
    // unperturbed R. It is zero at the starting point, and its slope is the Jacobian.
    expectKnots(
        JR.start_idx, [&](int k) { return rotationBlock(JR.knot_derivs[k]); },
        [&](const Spline &s) -> Eigen::VectorXd { return leftDifference(R, s.getSo3Spline().evaluate(t)); });
    const Eigen::Vector3d w = spline.getSo3Spline().velocityBody(t, &Jw);
    // Asking for a Jacobian must not alter the value that is returned.
    EXPECT_LT((w - spline.getSo3Spline().velocityBody(t)).norm(), 1e-12);
    expectKnots(
        Jw.start_idx, [&](int k) { return rotationBlock(Jw.knot_derivs[k]); },
        [&](const Spline &s) -> Eigen::VectorXd { return s.getSo3Spline().velocityBody(t); });
}

// Here the 6×6 blocks are used whole, since a pose depends on both halves of a knot.
TEST_P(KnotJacobians, PoseAsRightIncrement) {
    const std::int64_t t = GetParam();
    Spline::PoseJacobianStruct J;
    const util::SE3d T = spline.pose(t, &J);
    expectKnots(
        J.start_idx, [&](int k) -> Eigen::MatrixXd { return J.knot_derivs[k]; },
        [&](const Spline &s) -> Eigen::VectorXd {
            const util::SE3d moved = s.pose(t);
            Eigen::Matrix<double, 6, 1> inc;
            // The increment is taken relative to the unperturbed T and in its body frame,
            // translation first. This is the convention that J.knot_derivs has to follow; a left
            // increment would give different blocks.
            inc << T.rotation().conjugate() * (moved.translation() - T.translation()),
                util::lie::so3Log(T.rotation().conjugate() * moved.rotation());
            return inc;
        });
}

TEST_P(KnotJacobians, InertialAndRotationResiduals) {
    const std::int64_t t = GetParam();
    calibcore::CalibAccelBias<double> accelBias;
    // Three bias terms come first, then the six entries of a lower-triangular scale matrix. The
    // gyro model below has nine scale entries instead, which makes twelve in total.
    accelBias << 0.1, -0.2, 0.05, 0.01, -0.02, 0.03, 0.015, -0.01, 0.02;
    calibcore::CalibGyroBias<double> gyroBias;
    gyroBias << 0.01, 0.02, -0.03, 0.01, 0.002, -0.003, 0.004, -0.01, 0.005, 0.006, -0.007, 0.02;
    const Eigen::Vector3d g(0.3, -0.4, -9.8), accel(0.5, 9.6, -0.3), gyro(0.2, -0.1, 0.4);

    Spline::AccelPosSO3JacobianStruct Ja;
    Eigen::Matrix<double, 3, 9> Jab;
    Eigen::Matrix3d Jg;
    spline.accelResidual(t, accel, accelBias, g, &Ja, &Jab, &Jg);
    // The accelerometer residual depends on knot positions and knot rotations, so its 3×6 blocks
    // need no padding. The gyro and rotation residuals further down see rotations alone.
    expectKnots(
        Ja.start_idx, [&](int k) -> Eigen::MatrixXd { return Ja.knot_derivs[k]; },
        [&](const Spline &s) -> Eigen::VectorXd { return s.accelResidual(t, accel, accelBias, g); });

    So3Spline<5>::JacobianStruct Jw;
    Eigen::Matrix<double, 3, 12> Jgb;
    spline.gyroResidual(t, gyro, gyroBias, &Jw, &Jgb);
    expectKnots(
        Jw.start_idx,
        [&](int k) -> Eigen::MatrixXd {
            Eigen::MatrixXd block = Eigen::MatrixXd::Zero(3, 6);
            block.rightCols(3) = Jw.knot_derivs[k];
            return block;
        },
        [&](const Spline &s) -> Eigen::VectorXd { return s.gyroResidual(t, gyro, gyroBias); });

    // The measurement is about 0.54 rad away from the spline, the length of (0.3, −0.2, 0.4). With
    // a residual that far from zero, the Jacobian of the logarithm is not the identity and must be
    // applied correctly to pass.
    const Eigen::Quaterniond measured = spline.pose(t).rotation() * util::lie::so3Exp(Eigen::Vector3d(0.3, -0.2, 0.4));
    So3Spline<5>::JacobianStruct Jr;
    spline.rotationResidual(t, measured, &Jr);
    expectKnots(
        Jr.start_idx,
        [&](int k) -> Eigen::MatrixXd {
            Eigen::MatrixXd block = Eigen::MatrixXd::Zero(3, 6);
            block.rightCols(3) = Jr.knot_derivs[k];
            return block;
        },
        [&](const Spline &s) -> Eigen::VectorXd { return s.rotationResidual(t, measured); });

    // Bias and gravity Jacobians: the residuals are linear in them.
    for (int c = 0; c < 9; ++c) {
        calibcore::CalibAccelBias<double> moved = accelBias;
        // A linear function has no truncation error, so the step can be as large as 1e-3. That
        // keeps the rounding error after the division small enough for the 1e-9 bound.
        moved(c) += 1e-3;
        const Eigen::Vector3d column =
            (spline.accelResidual(t, accel, moved, g) - spline.accelResidual(t, accel, accelBias, g)) / 1e-3;
        EXPECT_LT((column - Jab.col(c)).norm(), 1e-9) << "accel bias " << c;
    }
    for (int c = 0; c < 12; ++c) {
        calibcore::CalibGyroBias<double> moved = gyroBias;
        moved(c) += 1e-3;
        const Eigen::Vector3d column =
            (spline.gyroResidual(t, gyro, moved) - spline.gyroResidual(t, gyro, gyroBias)) / 1e-3;
        EXPECT_LT((column - Jgb.col(c)).norm(), 1e-9) << "gyro bias " << c;
    }
    for (int c = 0; c < 3; ++c) {
        const Eigen::Vector3d column = (spline.accelResidual(t, accel, accelBias, g + 1e-3 * Eigen::Vector3d::Unit(c)) -
                                        spline.accelResidual(t, accel, accelBias, g)) /
                                       1e-3;
        EXPECT_LT((column - Jg.col(c)).norm(), 1e-9) << "gravity " << c;
    }
}

// Ten knots make six windows. Time 0 is the very start, where the fifth knot has no weight;
// 23456789 lies in window 2; 54999999 lies in window 5, which uses the last knot.
INSTANTIATE_TEST_SUITE_P(Times, KnotJacobians,
                         testing::Values(std::int64_t(0), std::int64_t(23456789), std::int64_t(54999999)));

// When the measurement equals the spline's rotation, the residual is zero and the Jacobian of the
// logarithm becomes the identity. What remains is the Jacobian of evaluate() itself, sign
// included.
TEST(RotationResidual, AtZeroEqualsTheEvaluateJacobian) {
    const Spline spline = randomSpline(8, 5);
    const std::int64_t t = 17000000;
    So3Spline<5>::JacobianStruct JR, Jr;
    const Eigen::Quaterniond R = spline.getSo3Spline().evaluate(t, &JR);
    EXPECT_LT(spline.rotationResidual(t, R, &Jr).norm(), 1e-12);
    for (int k = 0; k < 5; ++k) EXPECT_LT((Jr.knot_derivs[k] - JR.knot_derivs[k]).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(BiasModels, CalibratedSampleAndItsParts) {
    calibcore::CalibAccelBias<double> accel;
    accel << 1, 2, 3, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6;
    const auto [b, M] = accel.biasAndScale();
    Eigen::Matrix3d lower;
    // The six scale entries fill the lower triangle column by column: 0.1, 0.2, 0.3, then 0.4,
    // 0.5, then 0.6.
    lower << 0.1, 0, 0, 0.2, 0.4, 0, 0.3, 0.5, 0.6;
    EXPECT_EQ(b, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(M, lower);
    const Eigen::Vector3d raw(1, -2, 4);
    // The scale matrix is added to the identity and the bias is subtracted last. For raw = (1, −2,
    // 4), lower · raw is (0.1, −0.6, 1.7), which gives (0.1, −4.6, 2.7).
    EXPECT_LT((accel.calibrated(raw) - (raw + lower * raw - b)).norm(), 1e-15);

    calibcore::CalibGyroBias<double> gyro;
    gyro << 1, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9;
    Eigen::Matrix3d full;
    full << 1, 4, 7, 2, 5, 8, 3, 6, 9; // column-major
    EXPECT_EQ(gyro.biasAndScale().second, full);
    // Here full · raw is (21, 24, 27), so the calibrated sample is (21, 20, 28).
    EXPECT_LT((gyro.calibrated(raw) - (raw + full * raw - Eigen::Vector3d(1, 2, 3))).norm(), 1e-15);
}

TEST(So3Jacobians, InversesAndTheirForms) {
    const Eigen::Vector3d axis = Eigen::Vector3d(1, -2, 0.5).normalized();
    // 1e-6 exercises the series forms, 0.3 and 2.5 the closed forms. The last angle stays just
    // below π − 1e-5, where the closed inverse still applies although sin θ is nearly zero.
    for (double angle : {1e-6, 0.3, 2.5, M_PI - 2e-5}) {
        const Eigen::Vector3d phi = angle * axis;
        EXPECT_LT((calibcore::leftJacobianSO3(phi) * calibcore::leftJacobianInvSO3(phi) - Eigen::Matrix3d::Identity())
                      .cwiseAbs()
                      .maxCoeff(),
                  1e-9)
            << angle;
        EXPECT_LT((calibcore::rightJacobianSO3(phi) * calibcore::rightJacobianInvSO3(phi) - Eigen::Matrix3d::Identity())
                      .cwiseAbs()
                      .maxCoeff(),
                  1e-9)
            << angle;
        EXPECT_LT((calibcore::rightJacobianSO3(phi) - calibcore::leftJacobianSO3(-phi)).cwiseAbs().maxCoeff(), 1e-15);
    }

    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    // Up to θ² = 1e-10 the series forms; just above it the closed forms.
    const Eigen::Vector3d small = std::sqrt(0.99e-10) * axis;
    const Eigen::Matrix3d Hs = util::lie::hat(small);
    // These comparisons are exact, so the expected expressions must keep the order of operations
    // used by the functions; an equal formula arranged differently could differ in the last bit.
    EXPECT_EQ(calibcore::leftJacobianSO3(small), Eigen::Matrix3d(I + Hs / 2 + Hs * Hs / 6));
    EXPECT_EQ(calibcore::leftJacobianInvSO3(small), Eigen::Matrix3d(I - Hs / 2 + Hs * Hs / 12));
    const Eigen::Vector3d above = std::sqrt(1.01e-10) * axis;
    const double t2 = above.squaredNorm(), t = std::sqrt(t2);
    const Eigen::Matrix3d Ha = util::lie::hat(above);
    EXPECT_EQ(calibcore::leftJacobianSO3(above),
              Eigen::Matrix3d(I + (1 - std::cos(t)) / t2 * Ha + (t - std::sin(t)) / (t * t2) * Ha * Ha));
    EXPECT_EQ(calibcore::leftJacobianInvSO3(above),
              Eigen::Matrix3d(I - Ha / 2 + (1 / t2 - (1 + std::cos(t)) / (2 * t * std::sin(t))) * Ha * Ha));

    // From π − 1e-5 on: H²/π²; above π + 1e-10 a broken invariant.
    for (double angle : {M_PI - 1e-5, M_PI, M_PI + 0.5e-10}) {
        const Eigen::Vector3d phi = angle * axis;
        // The factor of H² in the closed form is 1/θ² − (1 + cos θ)/(2θ sin θ). Its second term
        // tends to zero as θ approaches π, while the division itself becomes 0/0, which leaves
        // 1/π².
        const Eigen::Matrix3d H = util::lie::hat(phi);
        // The closed form differs by about 1e-6 at π − 1e-5.
        EXPECT_LT((calibcore::leftJacobianInvSO3(phi) - (I - H / 2 + H * H / (M_PI * M_PI))).cwiseAbs().maxCoeff(),
                  1e-14)
            << angle;
        // The right inverse is the left one at −φ: the linear term changes sign and H² does not.
        EXPECT_LT((calibcore::rightJacobianInvSO3(phi) - (I + H / 2 + H * H / (M_PI * M_PI))).cwiseAbs().maxCoeff(),
                  1e-14)
            << angle;
    }
    // An excess of 1e-9 is ten times the permitted 1e-10, while the 0.5e-10 above is still
    // accepted.
    EXPECT_THAT(errorOf([&] { calibcore::leftJacobianInvSO3((M_PI + 1e-9) * axis); }),
                HasSubstr("phi_norm <= M_PI + Sophus::Constants<Scalar>::epsilon()"));
    EXPECT_THAT(errorOf([&] { calibcore::rightJacobianInvSO3((M_PI + 1e-9) * axis); }),
                HasSubstr("phi_norm <= M_PI + Sophus::Constants<Scalar>::epsilon()"));
}

} // namespace
