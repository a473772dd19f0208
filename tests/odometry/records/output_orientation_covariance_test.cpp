// The output's orientation covariance: the filter's quaternion covariance
// seen as the covariance of a rotation vector in world axes.

#include "odometry/filter/ekf.h"
#include "odometry/records/output.h"
#include "odometry/records/pose_trail_tracks.h"
#include "parameters/parameters.h"
#include "util/math/quaternion.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <memory>

namespace {

using odometry::Output;

Eigen::Matrix3d exp3(const Eigen::Vector3d &v) {
    const double angle = v.norm();
    if (angle == 0.0) return Eigen::Matrix3d::Identity();
    return Eigen::AngleAxisd(angle, v / angle).toRotationMatrix();
}

// The world-to-IMU quaternion whose IMU-to-world rotation is Exp(θ) times
// that of q, built through rotation matrices only.
Eigen::Vector4d perturbedInWorldAxes(const Eigen::Vector4d &q, const Eigen::Vector3d &theta) {
    const Eigen::Matrix3d worldFromImu = util::quaternionToRotationMatrix(q).transpose();
    Eigen::Vector4d result = util::rotationMatrixToQuaternion((exp3(theta) * worldFromImu).transpose());
    return result.dot(q) < 0.0 ? Eigen::Vector4d(-result) : result;
}

TEST(OutputOrientationCovariance, RecoversTheWorldAxisRotationVectorCovariance) {
    const Eigen::Vector4d q = util::rotationMatrixToQuaternion(
        (Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(-0.4, Eigen::Vector3d::UnitX()) *
         Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()))
            .toRotationMatrix());
    Eigen::Matrix3d thetaCovariance;
    thetaCovariance << 4e-4, 1e-4, -5e-5, 1e-4, 9e-4, 2e-4, -5e-5, 2e-4, 2.5e-3;

    // Quaternion covariance J Σθ Jᵀ with J = ∂q/∂θ by central differences.
    Eigen::Matrix<double, 4, 3> jacobian;
    const double h = 1e-6;
    for (int i = 0; i < 3; ++i) {
        const Eigen::Vector3d step = h * Eigen::Vector3d::Unit(i);
        jacobian.col(i) = (perturbedInWorldAxes(q, step) - perturbedInWorldAxes(q, -step)) / (2.0 * h);
    }

    odometry::Parameters parameters;
    auto ekf = odometry::EKF::build(parameters);
    ekf->setInitialPose(Eigen::Vector3d(1, 2, 3), q, true);
    Eigen::MatrixXd covariance = ekf->covarianceCopy();
    const int ori = ekf->stateIndex().orientationIndex(-1);
    covariance.block<4, 4>(ori, ori) = jacobian * thetaCovariance * jacobian.transpose();
    ekf->setCovariance(covariance);

    odometry::PoseTrailTracks tracks(parameters);
    Output out;
    out.setFromEkf(*ekf, tracks, nullptr);
    EXPECT_TRUE(out.orientationCovariance().isApprox(thetaCovariance, 1e-6)) << out.orientationCovariance();
}

} // namespace
