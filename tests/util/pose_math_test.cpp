/*
 * Checks rigid transform inversion, pose composition and the inverse-depth projection. Expected
 * values come from a separate route: Eigen's general inverse and plain matrix products for the
 * poses, central differences for the derivatives. The helper builds its transforms from an angle,
 * an axis and a translation.
 */
#include "util/math/pose_math.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace {

// The axis is normalized here because AngleAxisd needs unit length, so callers can pass (1, -2,
// 0.5) as it stands.
Eigen::Matrix4d rigid(double angle, const Eigen::Vector3d &axis, const Eigen::Vector3d &t) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 3>(0, 0) = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    m.block<3, 1>(0, 3) = t;
    return m;
}

TEST(InvertTransform, InvertsAndIgnoresBottomRow) {
    Eigen::Matrix4d t = rigid(1.2, Eigen::Vector3d(1, -2, 0.5), Eigen::Vector3d(3, -4, 5));
    // Taken before the bottom row is overwritten, because the general inverse depends on that row.
    const Eigen::Matrix4d expected = t.inverse();
    t.row(3) << 9, 9, 9, 9;
    const Eigen::Matrix4d inverse = util::invertTransform(t);
    EXPECT_TRUE(inverse.isApprox(expected, 1e-14));
    EXPECT_EQ(inverse.row(3), Eigen::RowVector4d(0, 0, 0, 1));
}

TEST(ComposePoseMatrix, LocalToWorldTimesInverseExtrinsic) {
    const Eigen::Vector3d p(1, 2, 3);
    const Eigen::Quaterniond worldToLocal(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0, 1, 1).normalized()));
    const util::QuaternionWxyz q(worldToLocal.w(), worldToLocal.x(), worldToLocal.y(), worldToLocal.z());
    const Eigen::Matrix4d imuToCamera = rigid(-0.4, Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0.1, 0, -0.2));
    const Eigen::Matrix4d pose = util::composePoseMatrix(p, q, imuToCamera);
    // A point at the camera origin lands where the extrinsic puts the camera in the world.
    Eigen::Matrix4d localToWorld = Eigen::Matrix4d::Identity();
    // The quaternion maps world to local, so its transpose gives the local-to-world rotation.
    localToWorld.block<3, 3>(0, 0) = worldToLocal.toRotationMatrix().transpose();
    localToWorld.block<3, 1>(0, 3) = p;
    EXPECT_TRUE(pose.isApprox(localToWorld * imuToCamera.inverse(), 1e-14));
    EXPECT_TRUE(util::composePoseMatrix(p, q, Eigen::Matrix4d::Identity()).isApprox(localToWorld, 1e-15));
}

TEST(InverseDepthProjection, DerivativesMatchFiniteDifferences) {
    const Eigen::Vector3d p(0.4, -1.1, 2.5);
    Eigen::Matrix3d jacobian;
    Eigen::Matrix<double, 3, 9> second;
    const Eigen::Vector3d value = util::inverseDepthProjection(p, jacobian, &second);
    EXPECT_TRUE(value.isApprox(Eigen::Vector3d(0.4 / 2.5, -1.1 / 2.5, 1 / 2.5), 1e-15));
    // Rounding contributes about 1e-16 / 1e-6 = 1e-10 to a difference quotient, which the
    // tolerances below leave room for.
    const double h = 1e-6;
    for (int c = 0; c < 3; ++c) {
        const Eigen::Vector3d step = h * Eigen::Vector3d::Unit(c);
        Eigen::Matrix3d jPlus, jMinus;
        const Eigen::Vector3d vPlus = util::inverseDepthProjection(p + step, jPlus);
        const Eigen::Vector3d vMinus = util::inverseDepthProjection(p - step, jMinus);
        EXPECT_LT((jacobian.col(c) - (vPlus - vMinus) / (2 * h)).norm(), 1e-9) << c;
        // Columns 3c to 3c + 2 hold the change of the whole Jacobian with p(c): for c = 2, columns
        // 6 to 8.
        EXPECT_LT((second.block<3, 3>(0, 3 * c) - (jPlus - jMinus) / (2 * h)).norm(), 1e-8) << c;
    }
}

} // namespace
