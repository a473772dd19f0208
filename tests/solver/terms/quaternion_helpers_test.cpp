/*
 * Checks the quaternion exponential, logarithm, step, difference, product matrices and rotation
 * matrix against closed-form values, Eigen's quaternion operations and numeric derivatives.
 * Quaternions are stored x, y, z, w throughout, and q and -q stand for the same rotation, which
 * decides how results may be compared. Inputs are chosen to reach each side of the branches near
 * zero and at negative scalar parts. Exact equality is used where a result must come out without
 * rounding, tolerances elsewhere.
 */
#include "solver/terms/quaternion_helpers.h"
#include "support/finite_difference.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>

namespace {

using finite_difference::numericJacobian;
using finite_difference::relativeError;

// Unit quaternions in storage order x, y, z, w.
Eigen::Vector4d stored(const Eigen::Quaterniond &q) { return q.coeffs(); }
// Eigen's constructor takes w first although its coeffs() store w last, hence the reordering.
Eigen::Quaterniond eigenOf(const Eigen::Vector4d &q) { return Eigen::Quaterniond(q(3), q(0), q(1), q(2)); }

// Normalises the axis, so callers may pass any non-zero direction; AngleAxis itself expects a unit
// axis.
Eigen::Vector4d someRotation(double angle, const Eigen::Vector3d &axis) {
    return stored(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// A function of the four raw coefficients, for plain central differences.
template <class F>
Eigen::MatrixXd numericByCoefficients(F f, const Eigen::Vector4d &q) {
    // Adapts f to the block interface of the difference helper: the quaternion is one block of
    // four values, and the result becomes a dynamic vector.
    const auto residual = [&f](const finite_difference::Blocks &b) {
        return Eigen::VectorXd(f(Eigen::Vector4d(b[0][0], b[0][1], b[0][2], b[0][3])));
    };
    return numericJacobian(residual, {{q(0), q(1), q(2), q(3)}}, 0, false);
}

// The vector part grows as theta / 2 near zero and the scalar part is flat there, so the top three
// rows are half the identity and the last row is zero.
TEST(QuaternionExp, ZeroIsIdentityWithHalfIdentityJacobian) {
    Eigen::Matrix<double, 4, 3> j;
    EXPECT_EQ(solver::quaternionExpWithJacobian(Eigen::Vector3d::Zero(), &j), Eigen::Vector4d(0, 0, 0, 1));
    Eigen::Matrix<double, 4, 3> expected = Eigen::Matrix<double, 4, 3>::Zero();
    expected.topRows<3>() = 0.5 * Eigen::Matrix3d::Identity();
    EXPECT_EQ(j, expected);
}

TEST(QuaternionExp, SeriesAndTrigonometricBranchesMeetAtTheThreshold) {
    // Along one axis the squared length is exactly the threshold at 1e-5.
    const Eigen::Vector3d at(1e-5, 0, 0);
    // The next double below 1e-5 puts the squared length on the other side of the switch. The
    // inputs are practically equal, so a larger gap in the results would be a jump between the two
    // formulas.
    const Eigen::Vector3d below(std::nextafter(1e-5, 0.0), 0, 0);
    Eigen::Matrix<double, 4, 3> jAt, jBelow;
    const Eigen::Vector4d qAt = solver::quaternionExpWithJacobian(at, &jAt);
    const Eigen::Vector4d qBelow = solver::quaternionExpWithJacobian(below, &jBelow);
    EXPECT_LT((qAt - qBelow).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_LT((jAt - jBelow).cwiseAbs().maxCoeff(), 1e-9);
}

TEST(QuaternionExp, JacobianMatchesCentralDifferencesOnBothBranches) {
    // The squared length of 3e-6 is 9e-12, below the threshold of 1e-10, so it takes the series;
    // 0.7 and 2.5 take the trigonometric branch.
    for (const double length : {3e-6, 0.7, 2.5}) {
        const Eigen::Vector3d theta = length * Eigen::Vector3d(0.2, 0.9, -0.4).normalized();
        Eigen::Matrix<double, 4, 3> j;
        solver::quaternionExpWithJacobian(theta, &j);
        const auto f = [](const finite_difference::Blocks &b) {
            return Eigen::VectorXd(solver::quaternionExpWithJacobian(Eigen::Vector3d(b[0][0], b[0][1], b[0][2])));
        };
        EXPECT_LT(relativeError(j, numericJacobian(f, {{theta(0), theta(1), theta(2)}}, 0, false, 1e-8)), 1e-6)
            << length;
    }
}

// The step is half the rotation angle: pi / 2 turns by pi. This differs from quaternionLog, which
// returns the full angle, so the two must not be mixed without a factor of 2.
TEST(QuaternionPlus, ZeroStepKeepsQAndHalfPiTurnsByPiAboutOwnX) {
    const Eigen::Vector4d q = someRotation(0.8, Eigen::Vector3d(1, 2, 3));
    Eigen::Matrix<double, 4, 3> j;
    // A zero step multiplies by exactly (0, 0, 0, 1), so q must come back bit for bit.
    EXPECT_EQ(solver::quaternionPlus(Eigen::Vector3d::Zero(), q, &j), q);
    // At zero the derivative carries no factor 0.5, again because the step is a half angle.
    EXPECT_LT((j - solver::quaternionLeftMatrixVectorRows(q)).cwiseAbs().maxCoeff(), 1e-15);

    const Eigen::Vector4d turned = solver::quaternionPlus(Eigen::Vector3d(M_PI / 2, 0, 0), q);
    // The turn is multiplied on the right of q, which makes it a turn about the body's own x axis;
    // on the left it would be about the world's.
    const Eigen::Quaterniond expected =
        eigenOf(q) * Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX()));
    EXPECT_LT((turned - stored(expected)).cwiseAbs().maxCoeff(), 1e-15);
}

// Both inputs are the identity rotation. The negative one must not be read as a full turn of 2 pi.
TEST(QuaternionLog, IdentityAndItsNegativeGiveZero) {
    EXPECT_EQ(solver::quaternionLog<double>(Eigen::Vector4d(0, 0, 0, 1)), Eigen::Vector3d::Zero());
    EXPECT_EQ(solver::quaternionLog<double>(Eigen::Vector4d(0, 0, 0, -1)), Eigen::Vector3d::Zero());
}

TEST(QuaternionLog, NegativeScalarPartGivesTheShorterPath) {
    const Eigen::Vector4d q = someRotation(0.5, Eigen::Vector3d::UnitZ());
    // Without the sign handling, -q would be read as a turn of 2 pi - 0.5 = 5.783 about -z. The
    // result has to be 0.5 about +z, as for q.
    EXPECT_LT((solver::quaternionLog<double>(-q) - Eigen::Vector3d(0, 0, 0.5)).norm(), 1e-15);
    EXPECT_LT((solver::quaternionLog<double>(q) - Eigen::Vector3d(0, 0, 0.5)).norm(), 1e-15);
    // The float instance takes the same branch.
    const Eigen::Vector3f f = solver::quaternionLog<float>((-q).cast<float>());
    EXPECT_LT((f.cast<double>() - Eigen::Vector3d(0, 0, 0.5)).norm(), 1e-6);
}

// At w = 0.99999 the vector part is about 0.004472 and the true angle exceeds twice that by some
// 3e-8. Exact equality with 2 * q.head<3>() therefore shows that the linear formula is already
// used at the threshold itself.
TEST(QuaternionLog, NearIdentityBranchFromTheThresholdOn) {
    const double w = 0.99999;
    const Eigen::Vector4d q(std::sqrt(1 - w * w), 0, 0, w);
    Eigen::Matrix<double, 3, 4> j;
    EXPECT_EQ(solver::quaternionLog(q, &j), 2 * q.head<3>());
    Eigen::Matrix<double, 3, 4> expected = Eigen::Matrix<double, 3, 4>::Zero();
    // The linear formula doesn't read w, so the last column stays zero.
    expected.leftCols<3>() = 2 * Eigen::Matrix3d::Identity();
    EXPECT_EQ(j, expected);
}

TEST(QuaternionLog, FloatOfHalfRadianAboutZ) {
    // The stored components hold the sine and cosine of half the angle, so 0.5 here means a
    // rotation of 1 radian.
    const Eigen::Vector3f v = solver::quaternionLog<float>(Eigen::Vector4f(0, 0, std::sin(0.5f), std::cos(0.5f)));
    EXPECT_NEAR(v.z(), 1.0f, 1e-6f);
    // Zero components are only scaled, so they stay exactly zero even in float.
    EXPECT_EQ(v.x(), 0.0f);
    EXPECT_EQ(v.y(), 0.0f);
}

TEST(QuaternionLog, JacobianMatchesCentralDifferencesForBothSigns) {
    // Half of 1.3 gives a scalar part of cos(0.65) = 0.796, clear of the near-identity branch. The
    // sign -1 covers the derivative where the scalar part is negative.
    for (const double sign : {1.0, -1.0}) {
        const Eigen::Vector4d q = sign * someRotation(1.3, Eigen::Vector3d(0.4, -0.2, 0.7));
        Eigen::Matrix<double, 3, 4> j;
        solver::quaternionLog(q, &j);
        const auto f = [](const Eigen::Vector4d &c) { return solver::quaternionLog<double>(c); };
        EXPECT_LT(relativeError(j, numericByCoefficients(f, q)), 1e-6) << sign;
    }
}

// The difference from b to a, applied to b as a step, must lead back to a; this ties the scale and
// the side of the two functions together.
TEST(RotationDifference, InvertsQuaternionPlus) {
    const Eigen::Vector4d a = someRotation(0.9, Eigen::Vector3d(1, -1, 2));
    const Eigen::Vector4d b = someRotation(-0.4, Eigen::Vector3d(0.3, 1, 0.2));
    EXPECT_LT(solver::rotationDifference<double>(a, a).norm(), 1e-15);
    const Eigen::Vector4d back = solver::quaternionPlus(solver::rotationDifference<double>(a, b), b);
    // The step may end at -a, which is the same rotation, so the smaller distance to either sign
    // counts.
    EXPECT_LT(std::min((back - a).norm(), (back + a).norm()), 1e-14);
    // Also when b ⊗ a* has a negative scalar part.
    const Eigen::Vector4d backFromNegative = solver::quaternionPlus(solver::rotationDifference<double>(-a, b), b);
    EXPECT_LT(std::min((backFromNegative - a).norm(), (backFromNegative + a).norm()), 1e-14);

    Eigen::Matrix<double, 3, 4> j;
    solver::rotationDifference(a, b, &j);
    const auto f = [&b](const Eigen::Vector4d &c) { return solver::rotationDifference<double>(c, b); };
    // Only the derivative by the first argument is checked; b is held fixed in f.
    EXPECT_LT(relativeError(j, numericByCoefficients(f, a)), 1e-6);
}

TEST(ProductMatrices, AgreeWithTheHamiltonProductAndCommute) {
    const Eigen::Vector4d q = someRotation(0.7, Eigen::Vector3d(1, 2, -1));
    // The product is linear in each factor, so the matrix identities must hold for any length, not
    // only for unit quaternions.
    const Eigen::Vector4d p(0.3, -0.8, 0.5, 1.7); // not unit on purpose
    const Eigen::Vector4d product = stored(eigenOf(q) * eigenOf(p));
    EXPECT_LT((solver::quaternionLeftMatrix(q) * p - product).norm(), 1e-15);
    // The right matrix is built from the second factor and applied to the first: both forms give q
    // ⊗ p.
    EXPECT_LT((solver::quaternionRightMatrix(p) * q - product).norm(), 1e-15);
    // Commuting is associativity in matrix form: q ⊗ (x ⊗ p) = (q ⊗ x) ⊗ p for every x.
    EXPECT_LT((solver::quaternionLeftMatrix(q) * solver::quaternionRightMatrix(p) -
               solver::quaternionRightMatrix(p) * solver::quaternionLeftMatrix(q))
                  .cwiseAbs()
                  .maxCoeff(),
              1e-15);
    // The three columns are orthogonal to p, so a small step along them leaves the length
    // unchanged to first order.
    EXPECT_LT((solver::quaternionLeftMatrixVectorRows(p).transpose() * p).norm(), 1e-15);
}

TEST(RotationMatrix, RotatesBodyToWorldAndScalesWithTheSquaredNorm) {
    const Eigen::Vector4d q = someRotation(1.1, Eigen::Vector3d(-0.3, 0.6, 0.2));
    Eigen::Matrix<double, 9, 4> d;
    const Eigen::Matrix3d c = solver::rotationMatrixWithQuaternionJacobian<double>(q, d);
    EXPECT_LT((c - eigenOf(q).toRotationMatrix()).cwiseAbs().maxCoeff(), 1e-15);
    // Every matrix entry is quadratic in the coefficients, so doubling q gives four times the
    // matrix. The function doesn't normalise its input, and a caller with a non-unit quaternion
    // gets a scaled rotation.
    EXPECT_LT((solver::rotationMatrixWithQuaternionJacobian<double>(2.0 * q, d) - 4.0 * c).cwiseAbs().maxCoeff(),
              1e-14);

    // The squared length is 0.09 + 0.25 + 0.04 + 0.81 = 1.19, so the derivative is checked away
    // from unit length.
    const Eigen::Vector4d raw(0.3, -0.5, 0.2, 0.9);
    solver::rotationMatrixWithQuaternionJacobian<double>(raw, d);
    const auto f = [](const Eigen::Vector4d &c4) {
        Eigen::Matrix<double, 9, 4> unused;
        const Eigen::Matrix3d m = solver::rotationMatrixWithQuaternionJacobian<double>(c4, unused);
        // Eigen stores the matrix by columns, so this flattening fixes the row order of the
        // Jacobian: row 3 belongs to entry (0, 1), not (1, 0).
        return Eigen::Matrix<double, 9, 1>(Eigen::Map<const Eigen::Matrix<double, 9, 1>>(m.data()));
    };
    EXPECT_LT(relativeError(d, numericByCoefficients(f, raw)), 1e-8);
}

} // namespace
