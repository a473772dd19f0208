/*
 * Checks the exponential and logarithm maps of 3D rotations and rigid transforms, together with
 * their Jacobians, adjoint and inverse. Most tests compare two routes to the same result: a round
 * trip, an Eigen reference, a finite difference or a group identity. Inputs are picked to include
 * angles at or near zero and near π, where closed formulas divide by tiny numbers or the axis
 * becomes ambiguous. Tolerances sit close to double precision, so a less accurate series or branch
 * threshold can fail them.
 */
#include "util/math/lie.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using util::SE3d;
using util::lie::Matrix6d;
using util::lie::Vector6d;

double rotationDistance(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b) {
    // A quaternion and its negative describe the same rotation, so the smaller of the two
    // distances counts.
    return std::min((a.coeffs() - b.coeffs()).norm(), (a.coeffs() + b.coeffs()).norm());
}

TEST(So3, ExpLogRoundTripNearZeroAndNearPi) {
    const Eigen::Vector3d axis = Eigen::Vector3d(0.3, -0.5, 0.8).normalized();
    for (double angle : {0.0, 1e-12, 1e-9, 1e-7, 1e-3, 0.5, 2.0, M_PI - 1e-6, M_PI - 1e-9}) {
        const Eigen::Vector3d omega = angle * axis;
        const Eigen::Quaterniond q = util::lie::so3Exp(omega);
        EXPECT_NEAR(q.norm(), 1.0, 1e-15) << angle;
        // The bound is absolute up to one radian and relative to the angle above it.
        EXPECT_LT((util::lie::so3Log(q) - omega).norm(), 1e-12 * std::max(1.0, angle)) << angle;
        const Eigen::Quaterniond reference(Eigen::AngleAxisd(angle, axis));
        EXPECT_LT(rotationDistance(q, reference), 1e-15) << angle;
    }
    // At π both signs of the axis are the same rotation; the log has angle π.
    const Eigen::Quaterniond half(Eigen::AngleAxisd(M_PI, axis));
    EXPECT_NEAR(util::lie::so3Log(half).norm(), M_PI, 1e-12);
    EXPECT_NEAR(std::abs(util::lie::so3Log(half).normalized().dot(axis)), 1.0, 1e-12);
    // A quaternion with negative w gives the short way round.
    Eigen::Quaterniond negated = util::lie::so3Exp(0.4 * axis);
    // Read literally, the negated quaternion turns by 2π - 0.4 about the opposite axis; the
    // logarithm must still return 0.4 about the original one.
    negated.coeffs() = -negated.coeffs();
    EXPECT_LT((util::lie::so3Log(negated) - 0.4 * axis).norm(), 1e-15);
}

TEST(So3, HatIsTheCrossProduct) {
    const Eigen::Vector3d a(0.2, -1.5, 3), b(-0.7, 0.1, 2);
    EXPECT_LT((util::lie::hat(a) * b - a.cross(b)).norm(), 1e-15);
    // Exact equality is fair because vee only has to read back entries that hat stored.
    EXPECT_EQ(util::lie::vee(util::lie::hat(a)), a);
    const Eigen::Vector3f af = a.cast<float>(), bf = b.cast<float>();
    EXPECT_LT((util::lie::hat(af) * bf - af.cross(bf)).norm(), 1e-5f);
}

TEST(So3, LeftJacobianMatchesFiniteDifferencesAndItsInverse) {
    // Exp(ω + δ) ≈ Exp(V(ω)·δ)·Exp(ω).
    for (const Eigen::Vector3d &omega :
         {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1e-9, 0, 2e-9), Eigen::Vector3d(0.3, -0.2, 0.9),
          Eigen::Vector3d(-2.0, 1.0, 0.5), Eigen::Vector3d(0, 0, M_PI - 1e-3), Eigen::Vector3d(0, M_PI - 1e-9, 0),
          Eigen::Vector3d(6e-6, 0, -8e-6)}) {
        const Eigen::Matrix3d v = util::lie::so3LeftJacobian(omega);
        EXPECT_LT((v * util::lie::so3LeftJacobianInverse(omega) - Eigen::Matrix3d::Identity()).norm(), 1e-12);
        const Eigen::Quaterniond base = util::lie::so3Exp(omega);
        for (int i = 0; i < 3; ++i) {
            const double h = 1e-6;
            const Eigen::Vector3d step = Eigen::Vector3d::Unit(i) * h;
            // Multiplying by the inverse of the base leaves a rotation of about 1e-6, so its
            // logarithm does not wrap even where omega plus the step passes π.
            const Eigen::Vector3d plus = util::lie::so3Log(util::lie::so3Exp(omega + step) * base.inverse());
            const Eigen::Vector3d minus = util::lie::so3Log(util::lie::so3Exp(omega - step) * base.inverse());
            // The central difference has an error of order h squared, about 1e-12, plus rounding
            // of about 1e-16 / 1e-6 = 1e-10, both well below the 1e-8 allowed.
            EXPECT_LT(((plus - minus) / (2 * h) - v.col(i)).norm(), 1e-8);
        }
    }
}

TEST(So3, RightJacobianMatchesFiniteDifferencesAndItsInverse) {
    // Exp(ω + δ) ≈ Exp(ω)·Exp(Jr(ω)·δ).
    for (const Eigen::Vector3d &omega :
         {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0.3, -0.2, 0.9), Eigen::Vector3d(-2.0, 1.0, 0.5)}) {
        const Eigen::Matrix3d jr = util::lie::so3RightJacobian(omega);
        EXPECT_LT((jr * util::lie::so3RightJacobianInverse(omega) - Eigen::Matrix3d::Identity()).norm(), 1e-12);
        const Eigen::Quaterniond base = util::lie::so3Exp(omega);
        for (int i = 0; i < 3; ++i) {
            const double h = 1e-6;
            const Eigen::Vector3d step = Eigen::Vector3d::Unit(i) * h;
            // The inverse stands on the left here, which measures the change in the rotated frame
            // and so yields the right Jacobian; swapping the factors would give the left one.
            const Eigen::Vector3d plus = util::lie::so3Log(base.inverse() * util::lie::so3Exp(omega + step));
            const Eigen::Vector3d minus = util::lie::so3Log(base.inverse() * util::lie::so3Exp(omega - step));
            EXPECT_LT(((plus - minus) / (2 * h) - jr.col(i)).norm(), 1e-8);
        }
    }
}

SE3d sampleTransform() {
    // The rotation angle is about 0.86 radians, clear of both zero and π.
    return SE3d::fromTranslationQuaternion(Eigen::Vector3d(0.4, -1.2, 2.5),
                                           util::lie::so3Exp(Eigen::Vector3d(0.3, 0.7, -0.4)));
}

TEST(Se3, ExpLogRoundTripWithTranslationFirst) {
    Vector6d twist;
    // The first three entries are the translation part and the last three the rotation part.
    // Swapping the halves would break the pure translation check below, not this round trip.
    twist << 0.5, -0.3, 1.2, 0.2, -0.1, 0.4;
    const SE3d t = util::lie::se3Exp(twist);
    EXPECT_LT((util::lie::se3Log(t) - twist).norm(), 1e-14);
    // A pure translation twist moves by exactly that translation.
    Vector6d translation = Vector6d::Zero();
    translation.head<3>() << 1, 2, 3;
    EXPECT_EQ(util::lie::se3Exp(translation).translation(), Eigen::Vector3d(1, 2, 3));
    const SE3d sample = sampleTransform();
    const SE3d back = util::lie::se3Exp(util::lie::se3Log(sample));
    EXPECT_LT((back.matrix() - sample.matrix()).norm(), 1e-14);
    Vector6d nearPi;
    nearPi << 0.1, 0.2, 0.3, 0, 0, M_PI - 1e-7;
    // The angle is only 1e-7 short of π, and the bound is 1e-8 instead of the 1e-14 used above.
    EXPECT_LT((util::lie::se3Log(util::lie::se3Exp(nearPi)) - nearPi).norm(), 1e-8);
}

TEST(Se3, AdjointMovesTwistsAcrossTheTransform) {
    const SE3d t = sampleTransform();
    const Matrix6d adjoint = util::lie::se3Adjoint(t);
    Vector6d xi;
    xi << 0.3, -0.1, 0.2, 0.05, 0.4, -0.3;
    // Conjugating a motion by t must equal the exponential of the twist multiplied by the adjoint.
    // The 6x6 matrix therefore has to use the same translation-first order as the twists.
    const SE3d lhs = t * util::lie::se3Exp(xi) * t.inverse();
    const SE3d rhs = util::lie::se3Exp(adjoint * xi);
    EXPECT_LT((lhs.matrix() - rhs.matrix()).norm(), 1e-13);
}

TEST(Se3, NormalizedInverseUndoesADriftedTransform) {
    const SE3d t = sampleTransform();
    // Scaling all four coefficients by 1.02 keeps the rotation they stand for but breaks unit
    // length, as accumulated rounding would on a smaller scale. The product with the undrifted
    // transform is the identity only if the inverse removes that length.
    const SE3d drifted =
        SE3d::fromTranslationQuaternion(t.translation(), Eigen::Quaterniond(t.rotation().coeffs() * 1.02));
    const SE3d product = util::lie::normalizedInverse(drifted) * t;
    EXPECT_LT((product.matrix() - Eigen::Matrix4d::Identity()).norm(), 1e-14);
}

} // namespace
