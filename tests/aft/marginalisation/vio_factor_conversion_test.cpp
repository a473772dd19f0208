// A dense prior over two key frames turned into a VIO factor: the factor's
// payload, its state function and the information it keeps.

#include "aft/marginalisation/key_frame_factors.h"
#include "aft/marginalisation/vio_factor_conversion.h"
#include "support/finite_difference.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/QR>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

namespace {

using Vector26 = Eigen::Matrix<double, 26, 1>;
using Vector30 = Eigen::Matrix<double, 30, 1>;
using Matrix30 = Eigen::Matrix<double, 30, 30>;

using key_frame_factors::randomState;
using key_frame_factors::State;

// The same state seen after a rigid motion of the world: translation t and a
// turn about the world z axis.
State moved(const State &s, const Eigen::Vector3d &t, double yaw) {
    // The turn is applied from the left because states are expressed in the world: position and
    // velocity rotate with it, and the quaternion becomes turn times old. The translation is added
    // after rotating, so t is not turned itself.
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
    State out = s;
    out.position = turn * s.position + t;
    out.orientation = (turn * Eigen::Quaterniond(s.orientation)).coeffs();
    // Only the first three entries, the velocity, are world vectors. The remaining six are the
    // biases, which a motion of the world leaves alone, so they keep the values copied from s.
    out.speedBias.head<3>() = turn * s.speedBias.head<3>();
    return out;
}

// Fixes the quantities a factor holds constant while its states vary, relativeRotation and
// gravityBasis, from the two given states. Tests build it once and then evaluate other states
// against it.
slam::VioFactorPayload referenceAt(const State &older, const State &newer) {
    slam::VioFactorPayload factor;
    aft::setVioFactorReference(older.view(), newer.view(), factor);
    return factor;
}

Vector26 stateFunction(const slam::VioFactorPayload &factor, const State &older, const State &newer) {
    // The null last argument asks for the value alone; tests that need the Jacobian call
    // vioFactorState directly with somewhere to write it.
    return aft::vioFactorState(factor, older.view(), newer.view(), nullptr);
}

// The factor's residual e = R r + v and its Jacobian over the prior's tangent
// columns (newer key frame first), evaluated by the factor term itself.
Vector26 factorResidual(const slam::VioFactorPayload &factor, const State &older, const State &newer,
                        Eigen::Matrix<double, 26, 30> *jacobian = nullptr) {
    const key_frame_factors::Linearisation l = key_frame_factors::lineariseVioFactor(factor, older, newer);
    // The factor term orders its 30 columns older key frame first, while the prior has the newer
    // one first, so the two 15-column halves are swapped. Without this, products with the prior's
    // matrix or the gauge directions would pair the wrong variables.
    if (jacobian) *jacobian << l.jacobian.rightCols<15>(), l.jacobian.leftCols<15>();
    return l.residual;
}

// A well-conditioned prior in information form.
solver::MarginalPrior randomPrior(std::mt19937 &random) {
    std::normal_distribution<double> normal;
    Matrix30 a;
    for (int i = 0; i < a.size(); ++i) a(i) = normal(random);
    solver::MarginalPrior prior;
    prior.matrix = a * a.transpose() + 30.0 * Matrix30::Identity();
    prior.vector = Vector30::NullaryExpr([&] { return normal(random) * 5.0; });
    // Two key frames store 2 x (3 + 4 + 9) = 32 numbers against 30 tangent columns, as a
    // quaternion takes four numbers for three degrees of freedom. The tests compare around the
    // states they pass in, not around this point.
    prior.linearizationPoint = Eigen::VectorXd::Zero(32);
    return prior;
}

TEST(VioFactorPayload, HoldsSevenHundredTwelveDoublesInTheirOrder) {
    using Payload = slam::VioFactorPayload;
    // Each offset is the sum of the sizes before it: 4 for the quaternion, 4 + 6 = 10 after two
    // basis vectors, 10 + 26 x 26 = 686 after the matrix, and 686 + 26 = 712 after the offset
    // vector. Reordering a member or introducing padding breaks one of these.
    EXPECT_EQ(offsetof(Payload, relativeRotation), 0 * sizeof(double));
    EXPECT_EQ(offsetof(Payload, gravityBasis), 4 * sizeof(double));
    EXPECT_EQ(offsetof(Payload, sqrtInformation), 10 * sizeof(double));
    EXPECT_EQ(offsetof(Payload, offset), 686 * sizeof(double));
    EXPECT_EQ(offsetof(Payload, variableIds), 712 * sizeof(double));
}

TEST(VioFactorState, UnchangedByACommonTranslationAndTurnAboutTheVertical) {
    std::mt19937 random(5);
    const State older = randomState(random), newer = randomState(random);
    // The reference comes from the unmoved states and is reused for the moved ones, so a
    // difference in r can come only from the state function.
    const slam::VioFactorPayload factor = referenceAt(older, newer);
    const Vector26 r = stateFunction(factor, older, newer);
    struct Motion {
        Eigen::Vector3d translation;
        double yaw;
    };
    // The motions are a pure translation, a pure turn and both together, so a failure tells which
    // part of the invariance is lost.
    for (const Motion &m : {Motion{{4, -7, 2.5}, 0}, Motion{{0, 0, 0}, 1.1}, Motion{{-30, 12, -0.4}, -2.9}}) {
        const Vector26 movedR =
            stateFunction(factor, moved(older, m.translation, m.yaw), moved(newer, m.translation, m.yaw));
        // The bound grows with the largest entry of r but not below 1e-12: a largest entry of 50
        // allows 5e-11, one of 0.3 still allows 1e-12.
        EXPECT_LT((movedR - r).cwiseAbs().maxCoeff(), 1e-12 * std::max(1.0, r.cwiseAbs().maxCoeff()))
            << m.translation.transpose() << " yaw " << m.yaw;
    }
    // A turn about a horizontal axis is not a gauge motion: the tilt rows see it.
    State tilted = older;
    tilted.orientation =
        (Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX())) * Eigen::Quaterniond(older.orientation))
            .coeffs();
    EXPECT_GT((stateFunction(factor, tilted, newer).head<2>() - r.head<2>()).norm(), 1e-3);
}

TEST(VioFactorState, IdenticalKeyFramesGiveIdentityRotationAndZeroMotionRows) {
    std::mt19937 random(8);
    const State k = randomState(random);
    const slam::VioFactorPayload factor = referenceAt(k, k);
    // A quaternion and its negative are the same rotation, so the scalar part, stored last, may be
    // 1 or -1.
    EXPECT_NEAR(std::abs(factor.relativeRotation[3]), 1.0, 1e-15);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(factor.relativeRotation[i], 0.0, 1e-15);
    const Vector26 r = stateFunction(factor, k, k);
    for (int row : {2, 3, 4, 5, 6, 7, 11, 12, 13}) EXPECT_NEAR(r(row), 0.0, 1e-14) << row;
    // The rows that do not vanish: the older key frame's own velocity and the biases.
    EXPECT_GT(r.segment<3>(8).norm(), 0.0);
    // Comparing norms checks that the bias is carried at full size without fixing its sign.
    EXPECT_NEAR(r.segment<3>(14).norm(), k.speedBias.segment<3>(3).norm(), 1e-15);
}

TEST(VioFactorReference, GravityBasisIsOrthonormalAcrossTheDownDirection) {
    State older;
    older.position.setZero();
    older.speedBias.setZero();
    // Coefficients are stored x, y, z, w, so this is the identity rotation and down in the key
    // frame's axes is (0, 0, -1).
    older.orientation = Eigen::Vector4d(0, 0, 0, 1);
    const slam::VioFactorPayload level = referenceAt(older, older);
    // Down is exactly -z: the x axis is chosen.
    EXPECT_EQ(Eigen::Vector3d(level.gravityBasis[0], level.gravityBasis[1], level.gravityBasis[2]),
              Eigen::Vector3d(0, -1, 0));
    // The expected values follow from cross products: down x (1, 0, 0) = (0, -1, 0), and down x
    // (0, -1, 0) = (-1, 0, 0).
    EXPECT_EQ(Eigen::Vector3d(level.gravityBasis[3], level.gravityBasis[4], level.gravityBasis[5]),
              Eigen::Vector3d(-1, 0, 0));

    std::mt19937 random(3);
    for (int trial = 0; trial < 20; ++trial) {
        const State k = randomState(random);
        const slam::VioFactorPayload f = referenceAt(k, k);
        const Eigen::Vector3d b1(f.gravityBasis.data()), b2(f.gravityBasis.data() + 3);
        // The orientation turns key frame axes into world axes, so its transpose brings the
        // world's down into the frame in which the basis is stored.
        const Eigen::Vector3d down =
            Eigen::Quaterniond(k.orientation).toRotationMatrix().transpose() * Eigen::Vector3d(0, 0, -1);
        // These five checks hold for either handedness of the pair; only the exact values of the
        // level case above settle the signs.
        EXPECT_NEAR(b1.norm(), 1.0, 1e-12);
        EXPECT_NEAR(b2.norm(), 1.0, 1e-12);
        EXPECT_NEAR(b1.dot(b2), 0.0, 1e-12);
        EXPECT_NEAR(b1.dot(down), 0.0, 1e-12);
        EXPECT_NEAR(b2.dot(down), 0.0, 1e-12);
    }
}

TEST(VioFactorState, JacobianMatchesFiniteDifferencesOverTheTangentSteps) {
    std::mt19937 random(11);
    for (int trial = 0; trial < 4; ++trial) {
        const State older = randomState(random), newer = randomState(random);
        const slam::VioFactorPayload factor = referenceAt(older, newer);
        aft::VioFactorJacobian analytic;
        aft::vioFactorState(factor, older.view(), newer.view(), &analytic);

        // Blocks in the prior's column order: newer p, q, s, then older.
        const auto asVector = [](const auto &v) { return std::vector<double>(v.data(), v.data() + v.size()); };
        const finite_difference::Blocks blocks{asVector(newer.position),    asVector(newer.orientation),
                                               asVector(newer.speedBias),   asVector(older.position),
                                               asVector(older.orientation), asVector(older.speedBias)};
        // Rebuilds both states from the perturbed blocks. The factor is captured unchanged, so the
        // differences measure r against a fixed reference, as the analytic Jacobian does.
        const auto f = [&](const finite_difference::Blocks &b) -> Eigen::VectorXd {
            State n, o;
            n.position = Eigen::Vector3d(b[0].data());
            n.orientation = Eigen::Vector4d(b[1].data());
            n.speedBias = Eigen::Matrix<double, 9, 1>(b[2].data());
            o.position = Eigen::Vector3d(b[3].data());
            o.orientation = Eigen::Vector4d(b[4].data());
            o.speedBias = Eigen::Matrix<double, 9, 1>(b[5].data());
            return stateFunction(factor, o, n);
        };
        // First tangent column of each block. Widths are 3, 3 and 9 per key frame, so the older
        // one starts at 15.
        const int columns[6] = {0, 3, 6, 15, 18, 21};
        for (int k = 0; k < 6; ++k) {
            // Blocks 1 and 4 hold four stored numbers but are stepped in three tangent directions;
            // the flag keeps the numeric columns aligned with the analytic ones.
            const bool quaternion = k == 1 || k == 4;
            const Eigen::MatrixXd numeric = finite_difference::numericJacobian(f, blocks, k, quaternion);
            EXPECT_LT(finite_difference::relativeError(analytic.middleCols(columns[k], numeric.cols()), numeric), 1e-7)
                << "trial " << trial << " block " << k;
        }
    }
}

// Directions of the prior's tangent space that r does not see: the common
// translation and the common turn about the world z axis.
Eigen::Matrix<double, 30, 4> gaugeDirections(const State &older, const State &newer) {
    // Columns 0 to 2 are the translations and column 3 is the turn. Entries left at zero matter
    // too: a translation changes neither orientation nor velocity, and neither motion changes the
    // biases.
    Eigen::Matrix<double, 30, 4> n = Eigen::Matrix<double, 30, 4>::Zero();
    const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
    const State *frames[2] = {&newer, &older};
    for (int f = 0; f < 2; ++f) {
        const State &s = *frames[f];
        const int base = 15 * f;
        n.block<3, 3>(base, 0).setIdentity();
        // Derivative at zero angle of turning the position about z.
        n.block<3, 1>(base, 3) = z.cross(s.position);
        // The tangent step acts on the key frame's side of the quaternion, so the world axis is
        // first brought into its frame. The half is there because a small turn's quaternion vector
        // part is half the angle: 0.02 rad gives a step of 0.01.
        n.block<3, 1>(base + 3, 3) = 0.5 * Eigen::Quaterniond(s.orientation).toRotationMatrix().transpose() * z;
        n.block<3, 1>(base + 6, 3) = z.cross(Eigen::Vector3d(s.speedBias.head<3>()));
    }
    return n;
}

TEST(VioFactorFromPrior, ReproducesThePriorOnTheGaugeFreeDirections) {
    std::mt19937 random(21);
    std::normal_distribution<double> normal;
    for (int trial = 0; trial < 3; ++trial) {
        const State older = randomState(random), newer = randomState(random);
        const solver::MarginalPrior prior = randomPrior(random);
        slam::VioFactorPayload factor;
        ASSERT_TRUE(aft::vioFactorFromPrior(older.view(), newer.view(), prior, factor));

        Eigen::Matrix<double, 26, 30> j;
        const Vector26 e0 = factorResidual(factor, older, newer, &j);
        // The gauge-free directions are the orthogonal complement of the gauge.
        const Eigen::Matrix<double, 30, 4> gauge = gaugeDirections(older, newer);
        // The factor must have no information along the gauge, within rounding relative to its
        // largest Jacobian entry.
        EXPECT_LT((j * gauge).cwiseAbs().maxCoeff(), 1e-9 * j.cwiseAbs().maxCoeff());
        // The first four columns of Q span the gauge, so the other 30 - 4 = 26 are an orthonormal
        // basis of its complement, as many as the factor has rows.
        const Eigen::HouseholderQR<Eigen::Matrix<double, 30, 4>> qr(gauge);
        const Eigen::Matrix<double, 30, 30> q = qr.householderQ();
        const Eigen::Matrix<double, 30, 26> free = q.rightCols<26>();

        for (int step = 0; step < 10; ++step) {
            // Steps stay off the gauge, where the prior has information and the factor has none,
            // so their costs would differ.
            const Vector30 d = free * Vector26::NullaryExpr([&] { return normal(random); });
            // The cost at d = 0 is subtracted because the prior's quadratic has no constant term.
            // Both sides are exactly quadratic in d, so the steps need not be small.
            const double factorCost = 0.5 * (e0 + j * d).squaredNorm() - 0.5 * e0.squaredNorm();
            const double priorCost = 0.5 * d.dot(prior.matrix * d) - prior.vector.dot(d);
            EXPECT_NEAR(factorCost, priorCost, 1e-9 * std::max(1.0, std::abs(priorCost)))
                << "trial " << trial << " step " << step;
        }
    }
}

TEST(VioFactorFromPrior, ResidualAtTheBuildStatesIsTheWhitenedReducedGradient) {
    std::mt19937 random(34);
    const State older = randomState(random), newer = randomState(random);
    const solver::MarginalPrior prior = randomPrior(random);
    slam::VioFactorPayload factor;
    ASSERT_TRUE(aft::vioFactorFromPrior(older.view(), newer.view(), prior, factor));
    const Vector26 e0 = factorResidual(factor, older, newer);

    // b_r = P b with P the transposed pseudo-inverse of r's Jacobian, and
    // e0 = -L⁻¹ b_r, i.e. Rᵀ e0 = -b_r with R = Lᵀ.
    aft::VioFactorJacobian e;
    aft::vioFactorState(factor, older.view(), newer.view(), &e);
    // The state Jacobian is 26 x 30 with full row rank, so its pseudo-inverse is 30 x 26 and the
    // transpose maps the prior's vector to 26 entries, dropping its gauge part.
    const Eigen::MatrixXd pseudoInverse = e.completeOrthogonalDecomposition().pseudoInverse();
    const Vector26 reducedGradient = pseudoInverse.transpose() * prior.vector;
    // Eigen maps are column-major by default, so the triangle checks below also pin the storage
    // order of sqrtInformation.
    const Eigen::Map<const Eigen::Matrix<double, 26, 26>> r(factor.sqrtInformation.data());
    EXPECT_LT((r.transpose() * e0 + reducedGradient).cwiseAbs().maxCoeff(),
              1e-9 * reducedGradient.cwiseAbs().maxCoeff());
    // Stored upper triangular with a positive diagonal.
    EXPECT_TRUE(r.triangularView<Eigen::StrictlyLower>().toDenseMatrix().isZero(0.0));
    // Negating a row of R together with its offset entry leaves the cost unchanged; requiring a
    // positive diagonal makes the root unique.
    EXPECT_TRUE((r.diagonal().array() > 0).all());
}

TEST(VioFactorFromPrior, RefusesPriorsThatGiveNoUsableFactor) {
    std::mt19937 random(55);
    const State older = randomState(random), newer = randomState(random);
    const solver::MarginalPrior good = randomPrior(random);
    const double nan = std::numeric_limits<double>::quiet_NaN();

    struct Case {
        const char *name;
        solver::MarginalPrior prior;
        State older;
    };
    std::vector<Case> cases;
    // Replaces only the matrix of the good prior, so each refusal is due to that matrix or to the
    // given older state.
    const auto add = [&](const char *name, const Eigen::MatrixXd &h, const State &o) {
        solver::MarginalPrior p = good;
        p.matrix = h;
        cases.push_back({name, p, o});
    };
    add("zero information", Matrix30::Zero(), older);
    add("negative definite", -Matrix30::Identity(), older);
    const Eigen::Matrix<double, 30, 4> gauge = gaugeDirections(older, newer);
    // This matrix has rank 4 and is not zero, yet reducing it to the gauge-free directions leaves
    // nothing beyond rounding.
    add("information on the gauge only", gauge * gauge.transpose(), older);
    Eigen::MatrixXd withNan = good.matrix;
    withNan(3, 3) = nan;
    add("not a number", withNan, older);
    State degenerate = older;
    degenerate.orientation.setZero(); // no down direction: the tilt rows vanish
    add("rank-deficient state Jacobian", good.matrix, degenerate);
    solver::MarginalPrior wrongSize = good;
    // Fifteen columns cover one key frame, while the factor needs the 30 of two.
    wrongSize.matrix = Eigen::MatrixXd::Identity(15, 15);
    wrongSize.vector = Eigen::VectorXd::Zero(15);
    cases.push_back({"wrong size", wrongSize, older});

    for (const Case &c : cases) {
        slam::VioFactorPayload factor;
        // A recognisable fill, so that a call which clears or partly writes the offset before it
        // refuses is caught by the comparison with the copy.
        factor.offset.fill(7.0);
        const slam::VioFactorPayload before = factor;
        EXPECT_FALSE(aft::vioFactorFromPrior(c.older.view(), newer.view(), c.prior, factor)) << c.name;
        EXPECT_EQ(factor.offset, before.offset) << c.name;
        EXPECT_EQ(factor.sqrtInformation, before.sqrtInformation) << c.name;
        EXPECT_EQ(factor.relativeRotation, before.relativeRotation) << c.name;
    }
}

} // namespace
