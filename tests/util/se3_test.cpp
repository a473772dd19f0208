/*
 * Exercises a rigid transform stored as a translation and a quaternion. Random transforms from
 * fixed seeds are compared with 4x4 matrices and with Eigen's own rotation, while hand-picked ones
 * cover half turns, scaled blocks and zero or non-unit quaternions. Exact comparisons are used
 * where values must pass through unchanged or the same arithmetic must run, and tolerances where
 * rounding differs. The helpers build the random inputs and the homogeneous matrices that the
 * tests share.
 */
#include "util/math/se3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using util::SE3d;
using util::SE3f;
using Quaternion = SE3d::Rotation;

Quaternion randomUnitQuaternion(std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    // Four independent normal draws, once normalised, are spread evenly over all rotations. The
    // order in which the arguments are evaluated is unspecified, so the same seed can give other
    // values under another compiler; tests must not depend on particular ones.
    Quaternion q(normal(rng), normal(rng), normal(rng), normal(rng));
    q.normalize();
    return q;
}

SE3d randomTransform(std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    return SE3d::fromTranslationQuaternion(Eigen::Vector3d(normal(rng), normal(rng), normal(rng)) * 3,
                                           randomUnitQuaternion(rng));
}

// Compares exactly, so q and -q count as different here although they describe the same rotation.
void expectSameValues(const SE3d &a, const SE3d &b) {
    EXPECT_EQ(a.translation(), b.translation());
    EXPECT_EQ(a.rotation().coeffs(), b.rotation().coeffs());
}

TEST(SE3, DefaultIsIdentityOnBothSides) {
    const SE3d identity;
    EXPECT_EQ(identity.translation(), Eigen::Vector3d::Zero());
    EXPECT_EQ(identity.rotation().coeffs(), Eigen::Vector4d(0, 0, 0, 1)); // x, y, z, w
    std::mt19937 rng(1);
    const SE3d t = randomTransform(rng);
    // Exact equality is possible because composing with the identity only multiplies by one and
    // zero and adds zeros.
    expectSameValues(identity * t, t);
    expectSameValues(t * identity, t);
}

TEST(SE3, KeepsGivenQuaternionUnnormalised) {
    // The constructor takes w first, whereas coeffs() lists x, y, z, w, so the 2 moves from first
    // to last place.
    const SE3d t = SE3d::fromTranslationQuaternion(Eigen::Vector3d(1, 2, 3), Quaternion(2, 0, 0, 0));
    EXPECT_EQ(t.rotation().w(), 2.0);
    EXPECT_EQ(t.rotation().coeffs(), Eigen::Vector4d(0, 0, 0, 2));
}

TEST(SE3, AgreesWithHomogeneousMatrices) {
    std::mt19937 rng(2);
    for (int i = 0; i < 20; ++i) {
        const SE3d a = randomTransform(rng), b = randomTransform(rng);
        const Eigen::Vector3d p(0.3 * i, -1.0, 2.5);
        // Composition applies b first.
        EXPECT_TRUE((a * b).matrix().isApprox(a.matrix() * b.matrix(), 1e-12));
        EXPECT_TRUE((a * (b * p)).isApprox((a * b) * p, 1e-12));
        // homogeneous() appends a 1 to the point, which is what brings in the translation column.
        const Eigen::Vector4d homogeneous = a.matrix() * p.homogeneous();
        EXPECT_TRUE((a * p).isApprox(homogeneous.head<3>(), 1e-12));
        // Against Eigen's own rotation of the same quaternion.
        EXPECT_TRUE(a.rotationMatrix().isApprox(a.rotation().toRotationMatrix(), 1e-12));
        EXPECT_TRUE((a * p).isApprox(a.rotation() * p + a.translation(), 1e-12));
    }
}

TEST(SE3, InverseUndoesTransform) {
    std::mt19937 rng(3);
    for (int i = 0; i < 20; ++i) {
        const SE3d t = randomTransform(rng);
        // Both orders are checked, as an error in the inverse translation may cancel in only one
        // of them.
        for (const SE3d &product : {t.inverse() * t, t * t.inverse()}) {
            EXPECT_LT(product.translation().norm(), 1e-12);
            // The absolute value accepts w near -1 too, which is also the identity rotation.
            EXPECT_NEAR(std::abs(product.rotation().w()), 1.0, 1e-12);
            EXPECT_LT(product.rotation().vec().norm(), 1e-12);
        }
        EXPECT_TRUE(t.inverse().matrix().isApprox(t.matrix().inverse(), 1e-12));
    }
}

Eigen::Matrix4d homogeneous(const Eigen::Matrix3d &r, const Eigen::Vector3d &t) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 3>(0, 0) = r;
    m.block<3, 1>(0, 3) = t;
    return m;
}

TEST(SE3, FromMatrixCases) {
    struct Case {
        const char *name;
        Eigen::Matrix3d rotation;
        Eigen::Vector4d expectedXyzw;
    };
    // A half turn has trace -1 and therefore w = 0, so a conversion that divides by w fails on it.
    // The three axes each make a different diagonal entry the largest. The expected values also
    // fix the sign: the non-zero component is positive.
    const Case cases[] = {
        {"identity", Eigen::Matrix3d::Identity(), {0, 0, 0, 1}},
        {"180 about x", Eigen::Vector3d(1, -1, -1).asDiagonal(), {1, 0, 0, 0}},
        {"180 about y", Eigen::Vector3d(-1, 1, -1).asDiagonal(), {0, 1, 0, 0}},
        {"180 about z", Eigen::Vector3d(-1, -1, 1).asDiagonal(), {0, 0, 1, 0}},
        {"90 about z",
         Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
         {0, 0, std::sqrt(0.5), std::sqrt(0.5)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SE3d t = SE3d::fromMatrix(homogeneous(c.rotation, Eigen::Vector3d(4, 5, 6)));
        EXPECT_TRUE(t.rotation().coeffs().isApprox(c.expectedXyzw, 1e-15));
        EXPECT_EQ(t.translation(), Eigen::Vector3d(4, 5, 6));
    }
}

TEST(SE3, FromMatrixRecoversRotationsUpToAndAt180Degrees) {
    std::mt19937 rng(4);
    std::normal_distribution<double> normal;
    // w is cos(angle / 2), so the angles near pi bring it close to zero without reaching it: about
    // 5e-7 for pi - 1e-6 and 5e-13 for pi - 1e-12.
    for (double angle : {0.1, 1.0, 2.5, M_PI - 1e-6, M_PI - 1e-12, M_PI}) {
        for (int i = 0; i < 10; ++i) {
            const Eigen::Vector3d axis = Eigen::Vector3d(normal(rng), normal(rng), normal(rng)).normalized();
            const Eigen::Matrix3d r = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
            Eigen::Matrix4d m = homogeneous(r, Eigen::Vector3d(1, 2, 3));
            m.row(3) << 7, 8, 9, 10; // bottom row is not read
            const SE3d t = SE3d::fromMatrix(m);
            EXPECT_NEAR(t.rotation().norm(), 1.0, 1e-14);
            // Matrices are compared rather than quaternions, because the recovered quaternion may
            // have either sign.
            EXPECT_TRUE(t.rotationMatrix().isApprox(r, 1e-12)) << "angle " << angle;
        }
    }
}

TEST(SE3, FromMatrixNormalisesScaledBlock) {
    const Eigen::Matrix3d r = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    // The half turn keeps a negative trace at either scale, while the 0.7 turn keeps a positive
    // one, so both kinds of input are scaled.
    const Eigen::Matrix3d halfTurn = Eigen::AngleAxisd(M_PI, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    for (double scale : {0.5, 3.0}) {
        EXPECT_NEAR(SE3d::fromMatrix(homogeneous(scale * r, Eigen::Vector3d::Zero())).rotation().norm(), 1.0, 1e-15);
        EXPECT_NEAR(SE3d::fromMatrix(homogeneous(scale * halfTurn, Eigen::Vector3d::Zero())).rotation().norm(), 1.0,
                    1e-15);
    }
}

TEST(SE3, ZeroQuaternionIsKeptNotDividedByZero) {
    const SE3d t = SE3d::fromTranslationQuaternion(Eigen::Vector3d(1, 2, 3), Quaternion(0, 0, 0, 0));
    EXPECT_EQ(t.normalized().rotation().coeffs(), Eigen::Vector4d::Zero());
    const Eigen::Matrix4d m = t.matrix();
    // A zero quaternion has no direction to normalise; the matrix must then carry an identity
    // rotation and still keep the translation.
    EXPECT_EQ((m.block<3, 3>(0, 0)), Eigen::Matrix3d::Identity());
    EXPECT_EQ((m.block<3, 1>(0, 3)), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(m.row(3), Eigen::RowVector4d(0, 0, 0, 1));
}

TEST(SE3, OnlyMatrixAndNormalizedNormalise) {
    const Quaternion q = Quaternion(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY()));
    const Quaternion doubled(2 * q.w(), 2 * q.x(), 2 * q.y(), 2 * q.z());
    const SE3d t = SE3d::fromTranslationQuaternion(Eigen::Vector3d::Zero(), doubled);
    // Doubling the quaternion makes its products four times as large. A formula that assumes unit
    // length then gives a block that is no longer orthogonal, which the next check relies on.
    const Eigen::Matrix3d raw = t.rotationMatrix();
    EXPECT_FALSE((raw * raw.transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-3));
    const Eigen::Matrix3d block = t.matrix().block<3, 3>(0, 0);
    EXPECT_TRUE((block * block.transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-14));
    EXPECT_TRUE(block.isApprox(q.toRotationMatrix(), 1e-14));
    EXPECT_TRUE(t.normalized().rotation().coeffs().isApprox(q.coeffs(), 1e-15));
    EXPECT_EQ(t.normalized().translation(), t.translation());
}

TEST(SE3, MultiplyFloatComposesInDoublePrecision) {
    std::mt19937 rng(5);
    const SE3d a = randomTransform(rng);
    const Eigen::Vector3f tf(0.1f, -2.3f, 4.7f);
    const Eigen::Quaternionf qf = Eigen::Quaternionf(0.3f, -0.5f, 0.7f, 0.1f).normalized();
    const SE3f b = SE3f::fromTranslationQuaternion(tf, qf);
    const SE3d expected = a * SE3d::fromTranslationQuaternion(tf.cast<double>(), qf.cast<double>());
    // Widening float to double is exact, so both sides run the same double arithmetic and must
    // agree to the last bit. Composing in float first, or normalising qf again after the cast,
    // would break this equality.
    expectSameValues(a.multiplyFloat(b), expected);
}

} // namespace
