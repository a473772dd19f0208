/*
 * Checks quaternion conversions, products, rates, propagation and interpolation in scalar-first,
 * scalar-last and Eigen form. References come from Eigen, hand-expanded values, finite differences
 * and numerical integration, fed by random inputs from fixed seeds. Exact equality is used where
 * two forms must round alike or the numbers are exactly representable, and a tolerance where
 * rounding, step size or a cut series limits the agreement. Since q and -q describe the same
 * rotation, some tests accept either sign while others insist on one.
 */
#include "util/math/quaternion.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using util::QuaternionWxyz;

// Normalizing four independent normal draws spreads the result evenly over the unit sphere, so
// both signs of the scalar part occur. The order in which the four arguments are drawn is up to
// the compiler, so no expected value may be written down for a particular draw.
QuaternionWxyz randomUnit(std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    return QuaternionWxyz(normal(rng), normal(rng), normal(rng), normal(rng)).normalized();
}

// Hamilton product of scalar-first quaternions, written out independently.
QuaternionWxyz multiply(const QuaternionWxyz &a, const QuaternionWxyz &b) {
    // Eigen's constructor takes w first although its coefficients are stored x, y, z, w, so the
    // components are passed and read by name and not copied as a block.
    const Eigen::Quaterniond p =
        Eigen::Quaterniond(a(0), a(1), a(2), a(3)) * Eigen::Quaterniond(b(0), b(1), b(2), b(3));
    return QuaternionWxyz(p.w(), p.x(), p.y(), p.z());
}

// The quaternion carries half the angle: a half turn about z gives (0, 0, 0, 1) up to rounding.
// The axis may have any nonzero length, which lets callers pass an angular velocity directly.
QuaternionWxyz axisAngle(const Eigen::Vector3d &axis, double angle) {
    QuaternionWxyz q;
    q << std::cos(angle / 2), std::sin(angle / 2) * axis.normalized();
    return q;
}

// For tests where the sign is free: q and -q give the same matrix, because its entries are
// products of two components.
bool sameRotation(const QuaternionWxyz &a, const QuaternionWxyz &b, double tolerance) {
    return a.isApprox(b, tolerance) || a.isApprox(-b, tolerance);
}

TEST(QuaternionToRotationMatrix, HomogeneousFormula) {
    EXPECT_EQ(util::quaternionToRotationMatrix(QuaternionWxyz(1, 0, 0, 0)), Eigen::Matrix3d::Identity());
    EXPECT_EQ(util::quaternionToRotationMatrix(QuaternionWxyz(2, 0, 0, 0)), 4 * Eigen::Matrix3d::Identity());
    std::mt19937 rng(1);
    for (int i = 0; i < 20; ++i) {
        const QuaternionWxyz q = randomUnit(rng);
        const Eigen::Matrix3d expected = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
        EXPECT_TRUE(util::quaternionToRotationMatrix(q).isApprox(expected, 1e-14));
        // Scaling q by s scales R by s².
        EXPECT_TRUE(util::quaternionToRotationMatrix(QuaternionWxyz(3 * q)).isApprox(9 * expected, 1e-14));
        // The float overload is checked against the double result, so its tolerance is a few float
        // roundings of about 1.2e-7.
        const Eigen::Matrix3f single = util::quaternionToRotationMatrix(util::QuaternionWxyzf(q.cast<float>()));
        EXPECT_TRUE(single.cast<double>().isApprox(expected, 1e-6));
    }
}

// Scalar selects the precision of the derivative under test only. The numeric reference stays in
// double, because a step of 1e-6 is merely about eight float spacings at 1 and the difference
// would be mostly rounding.
template <class Scalar>
void checkDerivativeAgainstFiniteDifferences(double step, double tolerance) {
    using Q = Eigen::Matrix<Scalar, 4, 1>;
    std::mt19937 rng(2);
    for (int i = 0; i < 10; ++i) {
        const QuaternionWxyz q = 1.3 * randomUnit(rng); // not unit: the formula is polynomial
        Eigen::Matrix<Scalar, 3, 12> derivative;
        const auto r = util::quaternionToRotationMatrixDerivative(Q(q.cast<Scalar>()), derivative);
        EXPECT_TRUE(r.isApprox(util::quaternionToRotationMatrix(Q(q.cast<Scalar>())), Scalar(1e-6)));
        for (int c = 0; c < 4; ++c) {
            QuaternionWxyz plus = q, minus = q;
            plus(c) += step;
            minus(c) -= step;
            // The formula is quadratic in q, so a central difference has no truncation error. What
            // remains is rounding, about 1e-16 / 1e-6 = 1e-10, well under the tolerance for
            // double.
            const Eigen::Matrix3d numeric =
                (util::quaternionToRotationMatrix(plus) - util::quaternionToRotationMatrix(minus)) / (2 * step);
            // Block c, columns 3c to 3c + 2, is the derivative by component c, with the scalar
            // part at c = 0. The `template` keyword is needed because the matrix type depends on
            // Scalar.
            EXPECT_LT((derivative.template block<3, 3>(0, 3 * c).template cast<double>() - numeric).norm(), tolerance)
                << "component " << c;
        }
    }
}

TEST(QuaternionToRotationMatrixDerivative, MatchesFiniteDifferences) {
    checkDerivativeAgainstFiniteDifferences<double>(1e-6, 1e-8);
    // The step stays the same because the differences are taken in double; only the tolerance is
    // wider, for the float derivative.
    checkDerivativeAgainstFiniteDifferences<float>(1e-6, 1e-5);
}

TEST(RotationMatrixToQuaternion, Cases) {
    struct Case {
        const char *name;
        Eigen::Matrix3d r;
        QuaternionWxyz expected;
    };
    const Case cases[] = {
        {"identity", Eigen::Matrix3d::Identity(), {1, 0, 0, 0}},
        {"pi about x", Eigen::Vector3d(1, -1, -1).asDiagonal(), {0, 1, 0, 0}},
        {"pi about y", Eigen::Vector3d(-1, 1, -1).asDiagonal(), {0, 0, 1, 0}},
        {"pi about z", Eigen::Vector3d(-1, -1, 1).asDiagonal(), {0, 0, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Exact comparison, sign included. The half turns have trace -1, so the scalar part can't
        // serve as divisor: for diag(1, -1, -1) the x component is sqrt(1 + 1 + 1 + 1) / 2 = 1 and
        // the rest are 0.
        EXPECT_EQ(util::rotationMatrixToQuaternion(c.r), c.expected);
    }
}

TEST(RotationMatrixToQuaternion, RoundTripsNearAndAt180Degrees) {
    std::mt19937 rng(3);
    std::normal_distribution<double> normal;
    // Near a half turn the scalar part vanishes: at M_PI - 1e-8 it is about 5e-9. A conversion
    // that divided by it would lose most of its digits, so these angles need the branches on the
    // diagonal.
    for (double angle : {1e-9, 0.5, 2.0, 3.0, M_PI - 1e-4, M_PI - 1e-8, M_PI}) {
        for (int i = 0; i < 10; ++i) {
            const QuaternionWxyz q = axisAngle(Eigen::Vector3d(normal(rng), normal(rng), normal(rng)), angle);
            const QuaternionWxyz back = util::rotationMatrixToQuaternion(util::quaternionToRotationMatrix(q));
            EXPECT_NEAR(back.norm(), 1.0, 1e-12) << angle;
            // The matrix doesn't keep the sign of q, so the conversion may return -q, most easily
            // near 180 degrees where w is close to 0.
            EXPECT_TRUE(sameRotation(back, q, 1e-10)) << angle << " " << back.transpose() << " vs " << q.transpose();
        }
    }
}

// Inputs that reach every branch of the matrix-to-quaternion conversion:
// positive trace, each largest diagonal entry, ties, 180 degrees, and blocks
// that are not rotations.
std::vector<Eigen::Matrix3d> conversionMatrices() {
    // The scaled rotation has trace 2.5 * (1 + 2 cos 0.7), about 6.3, and so takes the
    // positive-trace branch without being a rotation. The zero matrix has trace 0, which isn't
    // positive, and goes to the diagonal branch with a three-way tie.
    std::vector<Eigen::Matrix3d> matrices = {
        Eigen::Matrix3d::Identity(),
        Eigen::Vector3d(1, -1, -1).asDiagonal(),
        Eigen::Vector3d(-1, 1, -1).asDiagonal(),
        Eigen::Vector3d(-1, -1, 1).asDiagonal(),
        Eigen::Vector3d(-1, -1, -1).asDiagonal(), // reflection, three-way tie
        Eigen::AngleAxisd(M_PI, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix(), // tie of x and y
        2.5 * Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix(),
        Eigen::Matrix3d::Zero(),
    };
    std::mt19937 rng(9);
    std::normal_distribution<double> normal;
    for (double angle : {1e-9, 0.5, 2.0, 3.0, M_PI - 1e-6, M_PI}) {
        for (int i = 0; i < 5; ++i) {
            const Eigen::Vector3d axis = Eigen::Vector3d(normal(rng), normal(rng), normal(rng)).normalized();
            matrices.push_back(Eigen::AngleAxisd(angle, axis).toRotationMatrix());
        }
    }
    Eigen::Matrix3d noisy;
    // Fills row by row: i = 5 sets entry (1, 2). The generator is created anew with the same seed
    // on each call, so the list is the same every time.
    for (int i = 0; i < 9; ++i) noisy(i / 3, i % 3) = normal(rng);
    matrices.push_back(noisy);
    return matrices;
}

TEST(RotationMatrixToQuaternion, AgreesWithEigenIncludingTheSign) {
    // Callers use either conversion (the public pose and the calibration
    // checks Eigen's, the filter and SE3 this one): same branch, same sign,
    // and only the rounding of the trace may differ.
    for (const Eigen::Matrix3d &r : conversionMatrices()) {
        SCOPED_TRACE(testing::Message() << "\n" << r);
        // Both sides are compared as coeffs(), in the order x, y, z, w. The opposite sign would
        // give a difference of twice the norm, so it can't pass. The tolerance is scaled by the
        // norm because inputs that aren't rotations give quaternions that aren't unit.
        const Eigen::Vector4d expected = Eigen::Quaterniond(r).coeffs();
        EXPECT_LT((util::quaternionFromScalarFirst(util::rotationMatrixToQuaternion(r)).coeffs() - expected).norm(),
                  1e-15 * expected.norm());
        // Takes the double matrix and returns float, while the reference casts the matrix first.
        // The two may round differently, hence the wider tolerance.
        const Eigen::Matrix<float, 4, 1> single = util::rotationBlockToQuaternionWxyz<float>(r);
        const Eigen::Vector4f expectedf = Eigen::Quaternionf(r.cast<float>()).coeffs();
        EXPECT_LT((util::quaternionFromScalarFirst(single).coeffs() - expectedf).norm(), 1e-6f * expectedf.norm());
    }
}

TEST(UnitQuaternionToRotationMatrix, SameBitsAsEigenAndHomogeneousForUnitQuaternions) {
    std::mt19937 rng(10);
    std::normal_distribution<double> normal;
    for (int i = 0; i < 20; ++i) {
        const QuaternionWxyz unit = randomUnit(rng);
        // Equality must hold for 1.7 * unit too: neither side normalizes, so a normalization added
        // to one of them would show up here.
        for (const QuaternionWxyz &q : {unit, QuaternionWxyz(1.7 * unit), QuaternionWxyz(-unit)}) {
            const Eigen::Quaterniond eigen = util::quaternionFromScalarFirst(q);
            EXPECT_EQ(util::unitQuaternionToRotationMatrix(q), eigen.toRotationMatrix());
            EXPECT_EQ(util::unitQuaternionToRotationMatrix(eigen), eigen.toRotationMatrix());
            const Eigen::Quaternionf single = eigen.cast<float>();
            EXPECT_EQ(util::unitQuaternionToRotationMatrix(single), single.toRotationMatrix());
        }
        // Both formulas agree on unit quaternions, only to rounding.
        EXPECT_TRUE(util::unitQuaternionToRotationMatrix(unit).isApprox(util::quaternionToRotationMatrix(unit), 1e-14));
    }
    // Away from unit norm they part: the homogeneous one scales.
    EXPECT_EQ(util::unitQuaternionToRotationMatrix(QuaternionWxyz(2, 0, 0, 0)), Eigen::Matrix3d::Identity());
    // This formula subtracts products from 1 on the diagonal, so a zero quaternion leaves the
    // identity. The homogeneous one adds and subtracts squares only and gives zero.
    EXPECT_EQ(util::unitQuaternionToRotationMatrix(QuaternionWxyz(0, 0, 0, 0)), Eigen::Matrix3d::Identity());
    EXPECT_EQ(util::quaternionToRotationMatrix(QuaternionWxyz(0, 0, 0, 0)), Eigen::Matrix3d::Zero());
}

TEST(QuaternionStorageOrders, ScalarFirstAndEigenRoundTrip) {
    const QuaternionWxyz cases[] = {
        {1, 0, 0, 0}, {0.1, 0.2, 0.3, 0.4}, {-0.5, 0.5, -0.5, 0.5}, {0, 0, 0, -1}, {3, -2, 1e-300, -0.0},
    };
    for (const QuaternionWxyz &q : cases) {
        SCOPED_TRACE(testing::Message() << q.transpose());
        const Eigen::Quaterniond eigen = util::quaternionFromScalarFirst(q);
        EXPECT_EQ(eigen.w(), q(0));
        // Eigen stores the scalar last: (0.1, 0.2, 0.3, 0.4) in scalar-first order becomes 0.2,
        // 0.3, 0.4, 0.1 in memory.
        EXPECT_EQ(eigen.coeffs(), Eigen::Vector4d(q(1), q(2), q(3), q(0)));
        EXPECT_EQ(util::quaternionToScalarFirst(eigen), q);
        // 1e-300 is too small for float and becomes 0 in this cast, so the comparison is made with
        // the cast value and not with q.
        const util::QuaternionWxyzf qf = q.cast<float>();
        EXPECT_EQ(util::quaternionToScalarFirst(util::quaternionFromScalarFirst(qf)), qf);
        // The same rotation in both orders: the order is not a symmetric mix-up.
        if (q.norm() > 0) {
            EXPECT_TRUE(util::quaternionToRotationMatrix(QuaternionWxyz(q.normalized()))
                            .isApprox(eigen.normalized().toRotationMatrix(), 1e-14));
        }
    }
}

TEST(QuaternionStorageOrders, ScalarLastRoundTripsThroughEigenBitForBit) {
    const util::QuaternionXyzw cases[] = {
        {0, 0, 0, 1}, {0.1, 0.2, 0.3, 0.4}, {-0.5, 0.5, -0.5, 0.5}, {0, 0, 0, -1}, {3, -2, 1e-300, -0.0},
    };
    for (const util::QuaternionXyzw &q : cases) {
        SCOPED_TRACE(testing::Message() << q.transpose());
        const Eigen::Quaterniond eigen = util::quaternionFromScalarLast(q);
        // The same memory order as Eigen's coefficients, and w where Eigen has it.
        EXPECT_EQ(std::memcmp(eigen.coeffs().data(), q.data(), sizeof(double) * 4), 0);
        EXPECT_EQ(eigen.w(), q(3));
        const util::QuaternionXyzw back = util::quaternionToScalarLast(eigen);
        // Compared as bytes because the last case ends in -0.0, which == can't tell from 0.0.
        EXPECT_EQ(std::memcmp(back.data(), q.data(), sizeof(double) * 4), 0);
        // The scalar moves from the end to the front: (0.1, 0.2, 0.3, 0.4) becomes (0.4, 0.1, 0.2,
        // 0.3).
        EXPECT_EQ(util::quaternionToScalarFirst(eigen), QuaternionWxyz(q(3), q(0), q(1), q(2)));
        const util::QuaternionXyzwf qf = q.cast<float>();
        EXPECT_EQ(util::quaternionToScalarLast(util::quaternionFromScalarLast(qf)), qf);
    }
}

TEST(QuaternionStorageOrders, ReorderedMatricesActOnScalarLastQuaternions) {
    std::mt19937 rng(12);
    std::normal_distribution<double> normal;
    for (int n = 0; n < 20; ++n) {
        // Unit and not: the product matrices and the derivative need no unit norm.
        const util::QuaternionXyzw a(normal(rng), normal(rng), normal(rng), normal(rng));
        const util::QuaternionXyzw b(normal(rng), normal(rng), normal(rng), normal(rng));
        const Eigen::Quaterniond ea = util::quaternionFromScalarLast(a), eb = util::quaternionFromScalarLast(b);
        const util::QuaternionXyzw product = util::quaternionToScalarLast(util::quaternionProduct(ea, eb));
        // The product matrices are built for scalar-first vectors. To act on scalar-last ones,
        // rows and columns must both be reordered; changing only one would mix the scalar with the
        // vector part. The left matrix of a applied to b and the right matrix of b applied to a
        // must give the same product.
        const Eigen::Matrix4d left = util::scalarLastMatrix(util::leftProductMatrix(util::quaternionToScalarFirst(ea)));
        const Eigen::Matrix4d right =
            util::scalarLastMatrix(util::rightProductMatrix(util::quaternionToScalarFirst(eb)));
        EXPECT_TRUE((left * b).isApprox(product, 1e-14));
        EXPECT_TRUE((right * a).isApprox(product, 1e-14));
        const util::QuaternionXyzwf af = a.cast<float>(), bf = b.cast<float>();
        const Eigen::Matrix4f leftf = util::scalarLastMatrix(
            util::leftProductMatrix(util::quaternionToScalarFirst(util::quaternionFromScalarLast(af))));
        EXPECT_TRUE((leftf * bf).isApprox(product.cast<float>(), 1e-5f));

        // C is quadratic in the coefficients, so Σ_k q_k ∂C/∂q_k = 2C: the
        // reordered columns must pair with the scalar-last coefficients.
        Eigen::Matrix<double, 3, 12> blocks;
        const Eigen::Matrix3d c = util::quaternionToRotationMatrixDerivative(util::quaternionToScalarFirst(ea), blocks);
        // Eigen stores by columns, so each 3x3 block is nine consecutive numbers and the 3x12
        // matrix can be read as 9x4, with column k holding the derivative by component k.
        // scalarLastColumns then moves the scalar's column to the end.
        const Eigen::Matrix<double, 9, 4> byScalarLast = util::scalarLastColumns(
            Eigen::Matrix<double, 9, 4>(Eigen::Map<Eigen::Matrix<double, 9, 4>>(blocks.data())));
        const Eigen::Matrix<double, 9, 1> euler = byScalarLast * a;
        // For q = (2, 0, 0, 0) in scalar-first order, C = 4I and its derivative by the scalar is
        // 4I, so the sum is 2 * 4I = 8I = 2C. C is flattened by columns as well, which keeps the
        // entries in step.
        EXPECT_TRUE(euler.isApprox(2 * Eigen::Map<const Eigen::Matrix<double, 9, 1>>(c.data()), 1e-13));
    }
}

TEST(QuaternionProduct, HamiltonConventionTable) {
    const QuaternionWxyz one(1, 0, 0, 0), i(0, 1, 0, 0), j(0, 0, 1, 0), k(0, 0, 0, 1);
    // These components are small multiples of powers of two, so the products and sums below are
    // exact in double and can be compared with equality. The scalar part of q p is -1.5 - (-0.5 +
    // 2 + 0.5) = -3.5.
    const QuaternionWxyz q(0.5, -1, 2, 0.25), p(-3, 0.5, 1, 2);
    struct Case {
        const char *name;
        QuaternionWxyz a, b, expected;
    };
    const Case cases[] = {
        {"i j = k", i, j, k},
        {"j k = i", j, k, i},
        {"k i = j", k, i, j},
        {"j i = -k", j, i, -k},
        {"k j = -i", k, j, -i},
        {"i k = -j", i, k, -j},
        {"i i = -1", i, i, -one},
        {"k k = -1", k, k, -one},
        {"1 q = q", one, q, q},
        {"q 1 = q", q, one, q},
        {"q q* = |q|^2", q, util::quaternionConjugate(q), QuaternionWxyz(q.squaredNorm(), 0, 0, 0)},
        // (0.5 - i + 2j + 0.25k)(-3 + 0.5i + j + 2k), expanded by hand.
        {"general", q, p, QuaternionWxyz(-3.5, 7, -3.375, -1.75)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::quaternionProduct(c.a, c.b), c.expected);
        // One product in two matrix forms: a as a matrix acting on b, and b as a matrix acting on
        // a. Swapping the two would reverse the order of multiplication, which the i j and j i
        // rows would reveal.
        EXPECT_EQ(util::leftProductMatrix(c.a) * c.b, c.expected);
        EXPECT_EQ(util::rightProductMatrix(c.b) * c.a, c.expected);
        const Eigen::Quaterniond eigen =
            util::quaternionProduct(util::quaternionFromScalarFirst(c.a), util::quaternionFromScalarFirst(c.b));
        EXPECT_EQ(util::quaternionToScalarFirst(eigen), c.expected);
        EXPECT_TRUE(
            util::quaternionToScalarFirst(util::quaternionFromScalarFirst(c.a) * util::quaternionFromScalarFirst(c.b))
                .isApprox(c.expected, 1e-15))
            << "Eigen's own product";
    }
}

TEST(QuaternionProduct, ComposesRotationsAndRoundsAlikeInBothOrders) {
    std::mt19937 rng(11);
    std::normal_distribution<double> normal;
    for (int n = 0; n < 20; ++n) {
        // b has norm 1.2 on purpose. The homogeneous matrix scales with the squared norm, so both
        // sides of the rotation check carry the factor 1.44 and still agree.
        const QuaternionWxyz a = randomUnit(rng), b = 1.2 * randomUnit(rng);
        const QuaternionWxyz ab = util::quaternionProduct(a, b);
        // R(a ⊗ b) = R(a) R(b): the product and the matrix share one convention.
        EXPECT_TRUE(util::quaternionToRotationMatrix(ab).isApprox(
            util::quaternionToRotationMatrix(a) * util::quaternionToRotationMatrix(b), 1e-13));
        // Exact equality between the overloads: the sums must be taken in the same order for both
        // storage forms, so that a caller can switch form without changing a result.
        EXPECT_EQ(util::quaternionToScalarFirst(
                      util::quaternionProduct(util::quaternionFromScalarFirst(a), util::quaternionFromScalarFirst(b))),
                  ab);
        const util::QuaternionWxyzf af = a.cast<float>(), bf = b.cast<float>();
        EXPECT_EQ(util::quaternionToScalarFirst(util::quaternionProduct(util::quaternionFromScalarFirst(af),
                                                                        util::quaternionFromScalarFirst(bf))),
                  util::quaternionProduct(af, bf));
        // Rotating a vector is the sandwich q ⊗ (0, v) ⊗ q*, and R(q) v.
        const Eigen::Vector3d v(normal(rng), normal(rng), normal(rng));
        // Uses a and not b, because the conjugate is the inverse only at unit norm; with b the
        // vector would come out 1.44 times too long.
        const QuaternionWxyz sandwich = util::quaternionProduct(
            util::quaternionProduct(a, QuaternionWxyz(0, v.x(), v.y(), v.z())), util::quaternionConjugate(a));
        const Eigen::Vector3d rotated = util::rotateByQuaternion(util::quaternionFromScalarFirst(a), v);
        EXPECT_TRUE(rotated.isApprox(sandwich.tail<3>(), 1e-13));
        EXPECT_TRUE(rotated.isApprox(util::quaternionToRotationMatrix(a) * v, 1e-13));
        // Combines a double quaternion with a float vector and expects a float vector back.
        const Eigen::Vector3f rotatedf =
            util::rotateByQuaternion(util::quaternionFromScalarFirst(a), Eigen::Vector3f(v.cast<float>()));
        EXPECT_TRUE(rotatedf.isApprox(rotated.cast<float>(), 1e-5f));
    }
}

TEST(QuaternionConjugate, NegatesVectorPart) {
    EXPECT_EQ(util::quaternionConjugate(QuaternionWxyz(1, 2, 3, 4)), QuaternionWxyz(1, -2, -3, -4));
}

TEST(AngularVelocity, Cases) {
    // Half of 0.1 rad is 0.05, so q is a turn of 0.1 rad about x. Over 0.1 s from the identity
    // that makes 1 rad/s.
    const QuaternionWxyz q(std::cos(0.05), std::sin(0.05), 0, 0);
    const QuaternionWxyz identity(1, 0, 0, 0);
    struct Case {
        const char *name;
        QuaternionWxyz q1, q2;
        double dt;
        Eigen::Vector3d expected;
    };
    const Case cases[] = {
        {"equal", q, q, 0.1, Eigen::Vector3d::Zero()},
        {"zero step", q, identity, 0.0, Eigen::Vector3d::Zero()},
        {"negative step", q, identity, -0.1, Eigen::Vector3d::Zero()},
        {"sign flip", q, -q, 0.1, Eigen::Vector3d::Zero()},
        {"0.1 rad about x in 0.1 s", q, identity, 0.1, Eigen::Vector3d(1, 0, 0)},
        {"short path across the sign", -q, identity, 0.1, Eigen::Vector3d(1, 0, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A zero or negative step must give zero and not a division by it. For -q against the
        // identity, leaving out the sign correction would yield a turn of 2π - 0.1, about 61.8
        // rad/s the other way round, instead of 1.
        const Eigen::Vector3d w = util::angularVelocity(c.q1, c.q2, c.dt);
        EXPECT_TRUE(w.allFinite());
        EXPECT_LT((w - c.expected).norm(), 1e-12) << w.transpose();
    }
}

TEST(AngularVelocity, RecoversRateOfRelativeRotation) {
    std::mt19937 rng(4);
    std::normal_distribution<double> normal;
    for (int i = 0; i < 20; ++i) {
        const Eigen::Vector3d omega(normal(rng), normal(rng), normal(rng));
        const double dt = 0.01 * (i + 1);
        const QuaternionWxyz q2 = randomUnit(rng);
        // The relative rotation is multiplied on the right of q2, which fixes both the argument
        // order and the frame: the rate is expressed in the frame of the right-hand factor. At the
        // longest step, 0.2 s, the short path would reverse the result only above π / 0.2, about
        // 15.7 rad/s, far beyond these draws.
        const QuaternionWxyz q1 = multiply(q2, axisAngle(omega, omega.norm() * dt));
        EXPECT_TRUE(util::angularVelocity(q1, q2, dt).isApprox(omega, 1e-8));
    }
    // Rounding that puts the relative scalar just above 1 must stay finite.
    const QuaternionWxyz q = QuaternionWxyz(1, 1e-9, 0, 0) * (1 + 1e-15);
    // acos of a value above 1 is NaN, and allFinite would catch it.
    EXPECT_TRUE(util::angularVelocity(q, QuaternionWxyz(1, 0, 0, 0), 0.01).allFinite());
}

Eigen::Matrix4d omegaMatrixDerivative(int i, double dt) {
    // -(dt/2) ∂Ω/∂ωᵢ, written out from Ω's table.
    Eigen::Matrix4d b = Eigen::Matrix4d::Zero();
    // For dt = 0.01 the entries are ±0.005. Each matrix is -h times left multiplication by i, j or
    // k, so its signs must agree with the differential equation integrated further down.
    const double h = dt / 2;
    if (i == 0) {
        b(0, 1) = h;
        b(1, 0) = -h;
        b(2, 3) = h;
        b(3, 2) = -h;
    }
    if (i == 1) {
        b(0, 2) = h;
        b(1, 3) = -h;
        b(2, 0) = -h;
        b(3, 1) = h;
    }
    if (i == 2) {
        b(0, 3) = h;
        b(1, 2) = h;
        b(2, 1) = -h;
        b(3, 0) = -h;
    }
    return b;
}

TEST(PropagateQuaternion, ZeroRateGivesIdentityAndConstantDerivatives) {
    Eigen::Matrix<double, 4, 12> d;
    // A closed form that divides by |ω| would be 0/0 here. With zero rate the exponential is the
    // identity and the derivative series reduces to its first term, the constant matrix written
    // out above.
    const Eigen::Matrix4d e = util::propagateQuaternion(Eigen::Vector3d::Zero(), 0.01, &d);
    EXPECT_TRUE(e.isApprox(Eigen::Matrix4d::Identity(), 1e-15));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE((d.block<4, 4>(0, 4 * i).isApprox(omegaMatrixDerivative(i, 0.01), 1e-15))) << i;
}

// q̇ = −½ (0, ω) ⊗ q integrated with small Runge-Kutta steps.
QuaternionWxyz integrate(const QuaternionWxyz &q0, const Eigen::Vector3d &omega, double dt) {
    QuaternionWxyz pure(0, omega.x(), omega.y(), omega.z());
    // The result is wrapped in QuaternionWxyz so that it is computed at once. A bare Eigen
    // expression would keep referring to the temporary returned by multiply after it is gone.
    const auto rate = [&](const QuaternionWxyz &q) { return QuaternionWxyz(-0.5 * multiply(pure, q)); };
    // The error of this method falls with the fourth power of the step. At dt = 1 the step is
    // 0.001, which puts the scale near 1e-12, below the 1e-10 allowed.
    const int steps = 1000;
    const double h = dt / steps;
    QuaternionWxyz q = q0;
    for (int s = 0; s < steps; ++s) {
        const QuaternionWxyz k1 = rate(q), k2 = rate(q + h / 2 * k1), k3 = rate(q + h / 2 * k2), k4 = rate(q + h * k3);
        q += h / 6 * (k1 + 2 * k2 + 2 * k3 + k4);
    }
    return q;
}

TEST(PropagateQuaternion, MatchesNumericallyIntegratedRotation) {
    std::mt19937 rng(5);
    std::normal_distribution<double> normal;
    // With rates of a few rad/s, a step of 1 s turns by whole radians, so a small-angle
    // approximation would fail here even if it passed at 0.005 s.
    for (double dt : {0.005, 0.1, 1.0}) {
        const Eigen::Vector3d omega = 3 * Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
        const QuaternionWxyz q0 = randomUnit(rng);
        const Eigen::Matrix4d e = util::propagateQuaternion(omega, dt);
        EXPECT_TRUE((e * e.transpose()).isApprox(Eigen::Matrix4d::Identity(), 1e-13)) << "orthogonal";
        // The sign counts here: the integration follows q0 continuously, so the propagated
        // quaternion may not jump to -q.
        EXPECT_LT((e * q0 - integrate(q0, omega, dt)).norm(), 1e-10) << dt;
    }
}

TEST(PropagateQuaternion, DerivativesMatchFiniteDifferences) {
    std::mt19937 rng(6);
    std::normal_distribution<double> normal;
    // The tolerance below is tied to this step. The dropped terms grow with the fourth power of
    // dt, so a longer step would need a looser bound.
    const double dt = 0.01;
    for (int i = 0; i < 5; ++i) {
        const Eigen::Vector3d omega(normal(rng), normal(rng), normal(rng));
        Eigen::Matrix<double, 4, 12> d;
        util::propagateQuaternion(omega, dt, &d);
        for (int c = 0; c < 3; ++c) {
            const double h = 1e-6;
            const Eigen::Vector3d step = h * Eigen::Vector3d::Unit(c);
            const Eigen::Matrix4d numeric =
                (util::propagateQuaternion(omega + step, dt) - util::propagateQuaternion(omega - step, dt)) / (2 * h);
            // The series is cut after its third term: the rest is about
            // |A|³·|B|/3 (1e-8 here), against |A|·|B| (1e-4) for the first term alone.
            EXPECT_LT((d.block<4, 4>(0, 4 * c) - numeric).norm(), 2e-8) << c;
        }
    }
}

TEST(Slerp, EndpointsAndShortPath) {
    std::mt19937 rng(7);
    const QuaternionWxyz q0 = randomUnit(rng);
    QuaternionWxyz q1 = randomUnit(rng);
    // Makes the dot product nonnegative, so that q1 is the near end and -q1 the far one. The
    // checks below depend on this.
    if (q0.dot(q1) < 0) q1 = -q1;
    EXPECT_TRUE(util::slerp(q0, q1, 0).isApprox(q0, 1e-15));
    EXPECT_TRUE(util::slerp(q0, q1, 1).isApprox(q1, 1e-15));
    EXPECT_TRUE(util::slerp(q0, -q1, 1).isApprox(q1, 1e-15)) << "negative dot product ends at -q1";
    EXPECT_TRUE(util::slerp(q0, -q1, 0.3).isApprox(util::slerp(q0, q1, 0.3), 1e-15)) << "short path";
    // Halfway by angle, and still unit length.
    const QuaternionWxyz middle = util::slerp(q0, q1, 0.5);
    EXPECT_NEAR(middle.norm(), 1.0, 1e-14);
    // Equal dot products with both ends mean equal angles to them. A plain average would pass this
    // too, but would be shorter than unit length, which the line above rules out.
    EXPECT_NEAR(middle.dot(q0), middle.dot(q1), 1e-14);
    // Identical inputs take the linear blend.
    EXPECT_EQ(util::slerp(q0, q0, 0.25), QuaternionWxyz(0.75 * q0 + 0.25 * q0));
}

TEST(ExtractYawRotation, UsesWholeHorizontalBlock) {
    const Eigen::Matrix3d yaw = Eigen::AngleAxisd(0.8, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    EXPECT_TRUE(util::extractYawRotation(yaw).isApprox(yaw, 1e-15));
    // The tilt shrinks the second column of the horizontal block by cos 0.3. The nearest planar
    // rotation is unchanged: M(1,0) - M(0,1) and M(0,0) + M(1,1) are (1 + cos 0.3) times the sine
    // and cosine of 0.8.
    const Eigen::Matrix3d tilted = yaw * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()).toRotationMatrix();
    EXPECT_TRUE(util::extractYawRotation(tilted).isApprox(yaw, 1e-12));
    // Upside down: the horizontal block is a reflection and carries no yaw,
    // which atan2(M(1,0), M(0,0)) alone would not see.
    const Eigen::Matrix3d flipped = yaw * Eigen::Vector3d(1, -1, -1).asDiagonal();
    // Here M(1,0) - M(0,1) and M(0,0) + M(1,1) both cancel to zero, so no yaw is defined and the
    // identity is expected.
    EXPECT_TRUE(util::extractYawRotation(flipped).isApprox(Eigen::Matrix3d::Identity(), 1e-15));
}

TEST(YawAlignedRotation, RemovesRelativeYaw) {
    std::mt19937 rng(8);
    for (int i = 0; i < 10; ++i) {
        const QuaternionWxyz qA = randomUnit(rng);
        // The yaw is multiplied on the right, so it turns about qA's own side of the product, and
        // aligning must take it off again and return qA. The angles run from 0.3 to 3.0 rad, short
        // of a half turn, and the sign of the result is left free.
        const QuaternionWxyz qB = multiply(qA, axisAngle(Eigen::Vector3d::UnitZ(), 0.3 * (i + 1)));
        EXPECT_TRUE(sameRotation(util::yawAlignedRotation(qA, qB), qA, 1e-12));
    }
}

} // namespace
