// The linear multi-ray model: the point nearest to every viewing ray.

#include "odometry/update/camera_poses.h"
#include "odometry/update/measurement_model.h"

#include <Eigen/LU>

#include <stdexcept>

namespace odometry {
namespace {

// Unit ray of an observation in world axes, and the length of the unnormalised one.
struct Ray {
    Eigen::Vector3d direction;
    double length;
};

Ray worldRay(const TrailCameraPose &camera, const Eigen::Vector2d &viewPoint) {
    const Eigen::Vector3d u = camera.rotation.transpose() * Eigen::Vector3d(viewPoint.x(), viewPoint.y(), 1);
    const double length = u.norm();
    return {u / length, length};
}

// Change of the projector I - d dᵀ when the unnormalised ray changes by du.
Eigen::Matrix3d projectorChange(const Ray &ray, const Eigen::Vector3d &du) {
    const Eigen::Vector3d &d = ray.direction;
    const Eigen::Vector3d dd = (Eigen::Matrix3d::Identity() - d * d.transpose()) * du / ray.length;
    return -(dd * d.transpose() + d * dd.transpose());
}

// The point's derivatives by every observation's trail pose and the time
// shift; `inverse` is the inverse of the projectors' sum.
void writeLinearDerivatives(const MeasuredTrack &track, const Eigen::Matrix3d &inverse, const Eigen::Vector3d &point,
                            TriangulatedPoint &result) {
    result.positionJacobians.clear();
    result.orientationJacobians.clear();
    result.timeShiftJacobian.setZero();
    for (std::size_t i = 0; i < track.cameraPoses.size(); ++i) {
        const TrailCameraPose &camera = track.cameraPoses[i];
        const Eigen::Vector2d &viewPoint = track.viewPoints[i];
        const Ray ray = worldRay(camera, viewPoint);
        const Eigen::Matrix3d projector = Eigen::Matrix3d::Identity() - ray.direction * ray.direction.transpose();
        result.positionJacobians.push_back(inverse * projector);
        const Eigen::Vector3d toCenter = camera.center - point;
        const Eigen::Vector3d homogeneous(viewPoint.x(), viewPoint.y(), 1);
        Eigen::Matrix<double, 3, 4> orientation;
        for (int k = 0; k < 4; ++k) {
            const Eigen::Vector3d du = camera.rotationDerivatives[k].transpose() * homogeneous;
            orientation.col(k) = inverse * projectorChange(ray, du) * toCenter;
        }
        result.orientationJacobians.push_back(orientation);
        if (track.withTimeShift) {
            const Eigen::Vector2d &velocity = track.imageVelocities[i];
            const Eigen::Vector3d du = camera.rotation.transpose() * Eigen::Vector3d(velocity.x(), velocity.y(), 0);
            result.timeShiftJacobian += inverse * projectorChange(ray, du) * toCenter;
        }
    }
}

} // namespace

MeasurementModelStatus MeasuredTrack::triangulateLinear(TriangulatedPoint &result) const {
    const std::size_t n = cameraPoses.size();
    if (viewPoints.size() < n || (withDerivatives && withTimeShift && imageVelocities.size() < n))
        throw std::out_of_range("invalid vector subscript");

    Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
    Eigen::Vector3d weighted = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        const Ray ray = worldRay(cameraPoses[i], viewPoints[i]);
        const Eigen::Matrix3d projector = Eigen::Matrix3d::Identity() - ray.direction * ray.direction.transpose();
        sum += projector;
        weighted += projector * cameraPoses[i].center;
    }
    const Eigen::Matrix3d inverse = sum.inverse(); // cofactors
    const Eigen::Vector3d point = inverse * weighted;
    // Parallel rays leave the sum singular; such a point is no measurement.
    if (!point.allFinite()) return MeasurementModelStatus::DEGENERATE;
    result.position = point;
    if (withDerivatives) writeLinearDerivatives(*this, inverse, point, result);
    return isBehindAnyCamera(point, cameraPoses) ? MeasurementModelStatus::BEHIND_CAMERA
                                                 : MeasurementModelStatus::VALID;
}

} // namespace odometry
