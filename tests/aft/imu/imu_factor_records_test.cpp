// Conversions from the pre-integrated linear factor to the increment and
// recovered forms, and the evaluations of the linear and increment forms.

#include "aft/imu/imu_factor_records.h"
#include "aft/imu/imu_pre_integrator.h"
#include "imu_motion.h"
#include "support/finite_difference.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/QR>

namespace {

using imu_motion::CircleMotion;
using imu_motion::TrueState;
using Vector15 = Eigen::Matrix<double, 15, 1>;
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Two key-frame states as the parameter blocks of an evaluation.
struct KeyFramePair {
    // Quaternions are stored x, y, z, w, as Eigen's coeffs() gives them. Each s block holds
    // velocity, then gyro bias, then accelerometer bias, three values each.
    Eigen::Vector3d p0, p1;
    Eigen::Vector4d q0, q1;
    Eigen::Matrix<double, 9, 1> s0, s1;
    float deltaTime = 0;

    util::SE3d pose0() const { return pose(p0, q0); }
    util::SE3d pose1() const { return pose(p1, q1); }
    static util::SE3d pose(const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
        // Eigen's constructor takes w first while the block stores it last, hence q(3) in front.
        // Passing the entries in stored order would give a different rotation without any error.
        return util::SE3d::fromTranslationQuaternion(p, Eigen::Quaterniond(q(3), q(0), q(1), q(2)));
    }
    // The order is p0, q0, s0, p1, q1, s1, so indices 1 and 4 are the quaternions; the Jacobian
    // checks below rely on that. The values are copied, so perturbing a block leaves this pair
    // untouched.
    finite_difference::Blocks blocks() const {
        const auto list = [](const auto &v) { return std::vector<double>(v.data(), v.data() + v.size()); };
        return {list(p0), list(q0), list(s0), list(p1), list(q1), list(s1)};
    }
};

// A pre-integrated interval of the circle motion with non-zero biases, and
// its factor in the three forms.
struct PreIntegratedPair {
    KeyFramePair states;
    aft::LinearImuFactor linear;
    aft::IncrementImuFactor increment;
    solver::NonLinearRecoveredImuFactor recovered;

    // The defaults cover 100 steps of 0.005 s, that is 0.5 s of motion starting at t = 0.2.
    explicit PreIntegratedPair(double t0 = 0.2, int steps = 100) {
        const CircleMotion motion;
        auto integrator = aft::ImuPreIntegrator::build(imu_motion::noiseRecord());
        const TrueState start = motion.at(t0);
        const auto block = imu_motion::speedBiasOf(start, {0.01, -0.02, 0.005}, {0.05, 0.02, -0.04});
        integrator->reset(imu_motion::poseOf(start), block.data());
        // Each step takes the reading at its start, so step k = 0 reads at t0 and the last one at
        // t0 + 0.495. The readings carry no bias although the reset state claims one, so the
        // integrated end differs from the true motion.
        for (int k = 0; k < steps; ++k) integrator->integrate(0.005, motion.reading(t0 + 0.005 * k));
        integrator->output(linear);
        integrator->writeImuFactor(increment);
        integrator->writeRecoveredImuFactor(recovered);
        states.p0 = start.position;
        states.q0 = start.orientation.coeffs();
        states.s0 = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(block.data());
        util::SE3d end;
        // The end state is the integrator's own, not motion.at() of the end time. That makes the
        // residuals vanish at these states up to rounding, whatever the integration error or the
        // biases.
        integrator->currentState(end, states.s1.data());
        states.p1 = end.translation();
        states.q1 = end.rotation().coeffs();
        states.deltaTime = increment.deltaTime;
    }
};

// The general form serves the recovered factor, whose evaluate is a template on the scalar type.
// The two specialisations below call evaluate without a template argument. A null Jacobian pointer
// asks for the residual alone.
template <class Factor>
Eigen::VectorXd residualOf(const Factor &factor, const finite_difference::Blocks &b) {
    const double *parameters[6] = {b[0].data(), b[1].data(), b[2].data(), b[3].data(), b[4].data(), b[5].data()};
    Vector15 r;
    factor.template evaluate<double>(parameters, r.data(), nullptr);
    return r;
}
template <>
Eigen::VectorXd residualOf(const aft::LinearImuFactor &factor, const finite_difference::Blocks &b) {
    const double *parameters[6] = {b[0].data(), b[1].data(), b[2].data(), b[3].data(), b[4].data(), b[5].data()};
    Vector15 r;
    factor.evaluate(parameters, r.data(), nullptr);
    return r;
}
template <>
Eigen::VectorXd residualOf(const aft::IncrementImuFactor &factor, const finite_difference::Blocks &b) {
    const double *parameters[6] = {b[0].data(), b[1].data(), b[2].data(), b[3].data(), b[4].data(), b[5].data()};
    Vector15 r;
    factor.evaluate(parameters, r.data(), nullptr);
    return r;
}

// Analytic Jacobians of the six blocks, on the tangent space.
template <class Factor>
std::vector<Eigen::MatrixXd> tangentJacobians(const Factor &factor, const finite_difference::Blocks &b) {
    // Widths of the blocks as stored: a quaternion has four columns here and is reduced to the
    // tangent space at the end.
    const int sizes[6] = {3, 4, 9, 3, 4, 9};
    std::vector<RowMajor> outputs;
    for (int size : sizes) outputs.emplace_back(15, size);
    double *jacobians[6];
    // Pointers are taken once all six matrices exist, so growth of the vector cannot matter. The
    // storage is row-major, 15 rows by the block's width.
    for (int i = 0; i < 6; ++i) jacobians[i] = outputs[std::size_t(i)].data();
    const double *parameters[6] = {b[0].data(), b[1].data(), b[2].data(), b[3].data(), b[4].data(), b[5].data()};
    Vector15 r;
    // The branch has to be chosen at compile time: the discarded call is not instantiated, so it
    // need not be valid for the other factor type.
    if constexpr (std::is_same_v<Factor, solver::NonLinearRecoveredImuFactor>) {
        factor.template evaluate<double>(parameters, r.data(), jacobians);
    } else {
        factor.evaluate(parameters, r.data(), jacobians);
    }
    std::vector<Eigen::MatrixXd> out;
    for (int i = 0; i < 6; ++i) {
        // A width of 4 marks the quaternion blocks, the same two that the finite differences
        // select by index 1 and 4.
        out.push_back(finite_difference::onTangentSpace(outputs[std::size_t(i)], b[std::size_t(i)], sizes[i] == 4));
    }
    return out;
}

template <class Factor>
void expectJacobiansMatchFiniteDifferences(const Factor &factor, const finite_difference::Blocks &b) {
    const auto analytic = tangentJacobians(factor, b);
    const auto f = [&factor](const finite_difference::Blocks &v) { return residualOf(factor, v); };
    for (int i = 0; i < 6; ++i) {
        // The last argument flags the quaternion blocks, so that both Jacobians have tangent-space
        // columns and can be compared.
        const Eigen::MatrixXd numeric = finite_difference::numericJacobian(f, b, i, i == 1 || i == 4);
        EXPECT_LT(finite_difference::relativeError(analytic[std::size_t(i)], numeric), 1e-6) << "block " << i;
    }
}

TEST(ImuFactorRecords, ResidualsEqualTheOffsetAtTheInputStates) {
    const PreIntegratedPair pair;
    const auto b = pair.states.blocks();
    // The residuals are whitened, so their rounding error grows with the weights. The largest
    // entry of j1 turns 1e-9 into a relative tolerance.
    const double scale = pair.linear.j1.cwiseAbs().maxCoeff();
    EXPECT_LT(residualOf(pair.linear, b).cwiseAbs().maxCoeff(), 1e-9 * scale);
    EXPECT_LT(residualOf(pair.increment, b).cwiseAbs().maxCoeff(), 1e-9 * scale);
    EXPECT_LT(residualOf(pair.recovered, b).cwiseAbs().maxCoeff(), 1e-9 * scale);

    Vector15 offset;
    // The values run from 0.5 down to -0.9 and differ in each row, so a swapped row or a flipped
    // sign would show. With a zero offset neither would.
    for (int i = 0; i < 15; ++i) offset(i) = 0.5 - 0.1 * i;
    const KeyFramePair &s = pair.states;
    const util::SE3d pose0 = s.pose0(), pose1 = s.pose1();
    solver::NonLinearRecoveredImuFactor recovered;
    aft::makeRecoveredImuFactor({pair.linear, pose0, pose1, s.s0.data(), s.s1.data(), s.deltaTime, offset.data()},
                                recovered);
    aft::IncrementImuFactor increment;
    aft::fillImuFactor({pair.linear, pose0, pose1, s.s0.data(), s.s1.data(), s.deltaTime, offset.data()}, increment);
    EXPECT_TRUE(residualOf(increment, b).isApprox(offset, 1e-9));
    EXPECT_TRUE(residualOf(recovered, b).isApprox(offset, 1e-9));
}

TEST(ImuFactorRecords, IncrementMatrixDependsOnlyOnTheLinearFactor) {
    const PreIntegratedPair pair;
    const Vector15 zero = Vector15::Zero();
    KeyFramePair other = pair.states;
    // Moves the first position, the first velocity and the second accelerometer bias, while the
    // linear factor and time span stay the same.
    other.p0 += Eigen::Vector3d(1, -2, 0.5);
    other.s0.head<3>() += Eigen::Vector3d(0.3, 0.1, -0.2);
    other.s1.tail<3>() += Eigen::Vector3d(0.01, 0.02, 0.03);
    const util::SE3d a0 = pair.states.pose0(), a1 = pair.states.pose1(), b0 = other.pose0(), b1 = other.pose1();
    aft::IncrementImuFactor first, second;
    aft::fillImuFactor(
        {pair.linear, a0, a1, pair.states.s0.data(), pair.states.s1.data(), pair.states.deltaTime, zero.data()}, first);
    aft::fillImuFactor({pair.linear, b0, b1, other.s0.data(), other.s1.data(), pair.states.deltaTime, zero.data()},
                       second);
    // Equality is exact because the states must not enter the computation of m at all. The
    // dependence on them has to appear in r, which the next check requires to change by more than
    // a thousandth of its norm.
    EXPECT_EQ(first.m, second.m);
    EXPECT_GT((first.r - second.r).norm(), 1e-3 * first.r.norm());
}

TEST(ImuFactorRecords, IncrementColumnsOfPreIntegratedFactorAreItsEndColumns) {
    const PreIntegratedPair pair;
    // Up to the rounding of the time span to single precision (about 1e-8 s).
    const double scale = 1e2 * pair.linear.j1.cwiseAbs().maxCoeff();
    // Columns 18 to 20 of m pair with the end position columns of j1 (0 to 2), and columns 21 to
    // 23 with its end velocity columns (6 to 8). With the factor of 100 in scale the tolerance is
    // 1e-7 of the largest entry.
    EXPECT_LT((pair.increment.m.middleCols<3>(18) - pair.linear.j1.leftCols<3>()).cwiseAbs().maxCoeff(), 1e-9 * scale);
    EXPECT_LT((pair.increment.m.middleCols<3>(21) - pair.linear.j1.middleCols<3>(6)).cwiseAbs().maxCoeff(),
              1e-9 * scale);
}

TEST(ImuFactorRecords, ZeroTimeSpanStillFitsTheIncrements) {
    // A factor in the increments with T = 0: position and velocity blocks are
    // ±A and ±B, and the fit gives A and B back.
    aft::LinearImuFactor linear;
    linear.j0 = Eigen::Matrix<double, 15, 15>::Random();
    linear.j1 = Eigen::Matrix<double, 15, 15>::Random();
    // Opposite blocks make the factor depend on p1 - p0 and v1 - v0 alone: -A·p0 + A·p1 = A·(p1 -
    // p0), and likewise with B for velocity.
    linear.j0.leftCols<3>() = -linear.j1.leftCols<3>();
    linear.j0.middleCols<3>(6) = -linear.j1.middleCols<3>(6);
    const KeyFramePair s = PreIntegratedPair().states;
    const util::SE3d pose0 = s.pose0(), pose1 = s.pose1();
    const Vector15 zero = Vector15::Zero();
    aft::IncrementImuFactor increment;
    aft::fillImuFactor({linear, pose0, pose1, s.s0.data(), s.s1.data(), 0.0f, zero.data()}, increment);
    // Dividing by the zero time span would leave infinities or NaNs in m, which this catches
    // before the values are compared.
    EXPECT_TRUE(increment.m.allFinite());
    EXPECT_TRUE((increment.m.middleCols<3>(18).isApprox(linear.j1.leftCols<3>(), 1e-12)));
    EXPECT_TRUE((increment.m.middleCols<3>(21).isApprox(linear.j1.middleCols<3>(6), 1e-12)));
}

TEST(ImuFactorRecords, GravityBasisForLevelAndSidewaysFrames) {
    Eigen::Matrix<double, 3, 2> level, sideways;
    // The comma initialiser fills row by row, so the columns of level are (0, -1, 0) and (-1, 0,
    // 0), and those of sideways (0, 0, 1) and (0, -1, 0). Comparing exactly pins the signs and
    // column order, which orthogonality alone would leave open.
    level << 0, -1, -1, 0, 0, 0;
    sideways << 0, 0, 0, -1, 1, 0;
    EXPECT_EQ(aft::gravityBasis(Eigen::Vector3d(0, 0, -1)), level);
    EXPECT_EQ(aft::gravityBasis(Eigen::Vector3d(1, 0, 0)), sideways);
    const Eigen::Vector3d tilted = Eigen::Vector3d(0.3, -0.2, -0.9).normalized();
    const Eigen::Matrix<double, 3, 2> basis = aft::gravityBasis(tilted);
    // For a general direction the test asks for the defining properties: both columns
    // perpendicular to gravity, of unit length and perpendicular to each other.
    EXPECT_TRUE((basis.transpose() * tilted).isZero(1e-15));
    EXPECT_TRUE((basis.transpose() * basis).isIdentity(1e-15));
}

TEST(ImuFactorRecords, RecoveredBiasColumnsAreCopiedExactly) {
    const PreIntegratedPair pair;
    // The 23 columns are the 11 body-frame quantities, then six bias columns for each key frame,
    // starting at 11 and 17. The increment form has 12 quantities, with its bias columns at 3 and
    // 12.
    const Eigen::Map<const Eigen::Matrix<double, 15, 23>> m(pair.recovered.weightedJacobian.data());
    EXPECT_EQ(m.middleCols<6>(11), pair.increment.m.middleCols<6>(3));
    EXPECT_EQ(m.middleCols<6>(17), pair.increment.m.middleCols<6>(12));
}

TEST(ImuFactorRecords, RecoveredFactorAgreesWithIncrementFormToFirstOrder) {
    // The recovered factor's derivative of the 11 body-frame quantities by
    // the increment form's 12 (X) must reproduce the increment form's own
    // Jacobians at the input states, except along the heading, which the
    // pre-integrated factor does not see.
    const PreIntegratedPair pair;
    const auto b = pair.states.blocks();
    const auto recovered = tangentJacobians(pair.recovered, b);
    const auto increment = tangentJacobians(pair.increment, b);
    const double scale = pair.linear.j1.cwiseAbs().maxCoeff();
    // Compared at the input states, where the recovered form was linearised; further away the two
    // forms may differ beyond first order.
    for (int i = 0; i < 6; ++i) {
        EXPECT_LT((recovered[std::size_t(i)] - increment[std::size_t(i)]).cwiseAbs().maxCoeff(), 1e-6 * scale)
            << "block " << i;
    }
}

TEST(ImuFactorRecords, RecoveredFactorIgnoresACommonHeadingChange) {
    const PreIntegratedPair pair;
    KeyFramePair turned = pair.states;
    const Eigen::Quaterniond heading(Eigen::AngleAxisd(1.1, Eigen::Vector3d::UnitZ()));
    const auto turn = [&heading](Eigen::Vector4d &q) {
        // Multiplying on the left turns the orientation about the world's vertical axis.
        q = (heading * Eigen::Quaterniond(q(3), q(0), q(1), q(2))).coeffs();
    };
    turn(turned.q0);
    turn(turned.q1);
    turned.p0 = heading * turned.p0;
    turned.p1 = heading * turned.p1;
    // Only the velocity part is turned. The biases belong to the body frame, so a change of world
    // heading leaves them as they are.
    turned.s0.head<3>() = heading * Eigen::Vector3d(turned.s0.head<3>());
    turned.s1.head<3>() = heading * Eigen::Vector3d(turned.s1.head<3>());
    // At the input states the residual is near zero with or without the turn, and the comparison
    // would show nothing. The end state is therefore displaced first, and the displacement is
    // turned along with it in the second copy.
    KeyFramePair moved = pair.states;
    moved.p1 += Eigen::Vector3d(0.01, -0.02, 0.01);
    moved.s1(1) += 0.01;
    KeyFramePair movedTurned = turned;
    movedTurned.p1 += heading * Eigen::Vector3d(0.01, -0.02, 0.01);
    movedTurned.s1.head<3>() += heading * Eigen::Vector3d(0, 0.01, 0);
    const Eigen::VectorXd r = residualOf(pair.recovered, moved.blocks());
    // Confirms that the displacement gives a residual well above rounding, so the relative
    // comparison that follows means something.
    EXPECT_GT(r.norm(), 1);
    EXPECT_TRUE(residualOf(pair.recovered, movedTurned.blocks()).isApprox(r, 1e-9));
}

TEST(ImuFactorRecords, EvaluationJacobiansMatchFiniteDifferences) {
    const PreIntegratedPair pair;
    // Evaluates away from the input states, so that terms of the Jacobians that vanish with the
    // residual or the rotation error are exercised too.
    KeyFramePair away = pair.states;
    away.p1 += Eigen::Vector3d(0.05, 0.02, -0.03);
    away.s0 += Eigen::Matrix<double, 9, 1>::Constant(0.01);
    const auto turn = [](Eigen::Vector4d &q, const Eigen::Vector3d &v) {
        // Multiplies on the right, a turn in the body frame by |v| radians about v. For (0.05,
        // -0.02, 0.04) that is about 0.067 rad.
        q = (Eigen::Quaterniond(q(3), q(0), q(1), q(2)) *
             Eigen::Quaterniond(Eigen::AngleAxisd(v.norm(), v.normalized())))
                .coeffs();
    };
    turn(away.q0, {0.05, -0.02, 0.04});
    turn(away.q1, {-0.03, 0.06, 0.01});
    // Jacobians are compared on unwhitened factors so that the finite
    // differences are well scaled.
    aft::LinearImuFactor linear = pair.linear;
    const double scale = 1 / pair.linear.j1.cwiseAbs().maxCoeff();
    // Matrices and constant term are scaled together, here and for the increment form, so residual
    // and Jacobian shrink by the same factor and still describe the same function.
    linear.j0 *= scale;
    linear.j1 *= scale;
    linear.c *= scale;
    aft::IncrementImuFactor increment = pair.increment;
    increment.m *= scale;
    increment.r *= scale;
    expectJacobiansMatchFiniteDifferences(linear, away.blocks());
    expectJacobiansMatchFiniteDifferences(increment, away.blocks());
}

} // namespace
