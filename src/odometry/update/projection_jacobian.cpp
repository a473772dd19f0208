#include "odometry/update/projection_jacobian.h"

#include <algorithm>
#include <stdexcept>

namespace odometry {
namespace {

using Matrix2x3 = Eigen::Matrix<double, 2, 3>;

struct PoseColumns {
    int position;
    int orientation;
};

PoseColumns poseColumns(const EKFStateIndex &stateIndex, const PoseCameraPair &observation) {
    const int pose = observation.poseNumber - 1;
    return {stateIndex.positionIndex(pose), stateIndex.orientationIndex(pose)};
}

bool fits(int first, int count, Eigen::Index width) { return first >= 0 && first + count <= width; }

} // namespace

std::int32_t computeProjectionJacobian(const ProjectionJacobianInput &input, Eigen::MatrixXd &jacobian,
                                       Eigen::VectorXd &predicted, const EKFStateIndex &stateIndex) {
    const std::vector<TrailCameraPose> &cameras = input.cameraPoses;
    const std::vector<PoseCameraPair> &observations = input.observations;
    const TriangulatedPoint &point = input.point;
    const std::size_t n = cameras.size();
    const bool throughPoint = !point.positionJacobians.empty();
    if (observations.size() < n) throw std::out_of_range("invalid vector subscript");
    if (throughPoint && (point.positionJacobians.size() < observations.size() ||
                         point.orientationJacobians.size() < observations.size()))
        throw std::out_of_range("invalid vector subscript");
    const bool withLandmark = input.landmarkColumn >= 1;
    const bool withTimeShift = throughPoint && input.timeShiftColumn && n > 0;
    if (withTimeShift && input.imageVelocities.size() < n) throw std::out_of_range("invalid vector subscript");

    Eigen::Index width = input.stateDimension;
    if (input.compactColumns) {
        if (withLandmark) {
            width = Eigen::Index(input.landmarkColumn) + 3;
        } else {
            width = 0;
            for (const PoseCameraPair &observation : observations) {
                const PoseColumns columns = poseColumns(stateIndex, observation);
                width = std::max<Eigen::Index>(width, std::max(columns.position + 3, columns.orientation + 4));
            }
        }
    }
    if (width < 0) return PROJECTION_COLUMN_OUTSIDE;
    // Every column the rows will touch must lie inside the matrix.
    const std::size_t touchedPoses = throughPoint ? observations.size() : n;
    for (std::size_t i = 0; i < touchedPoses; ++i) {
        const PoseColumns columns = poseColumns(stateIndex, observations[i]);
        if (!fits(columns.position, 3, width) || !fits(columns.orientation, 4, width)) return PROJECTION_COLUMN_OUTSIDE;
    }
    if (withLandmark && n > 0 && !fits(input.landmarkColumn, 3, width)) return PROJECTION_COLUMN_OUTSIDE;
    if (withTimeShift && !fits(stateIndex.sft, 1, width)) return PROJECTION_COLUMN_OUTSIDE;

    const Eigen::Index rows = 2 * static_cast<Eigen::Index>(n);
    jacobian.resize(rows, width);
    jacobian.setZero();
    predicted.resize(rows);
    predicted.setZero();

    const Eigen::Vector3d &world = point.position;
    for (std::size_t l = 0; l < n; ++l) {
        const TrailCameraPose &camera = cameras[l];
        const Eigen::Vector3d d = world - camera.center;
        const Eigen::Vector3d y = camera.rotation * d;
        const double z = y.z();
        if (z == 0) return PROJECTION_ZERO_DEPTH;
        if (z < 0) return PROJECTION_BEHIND_CAMERA;
        const Eigen::Index row = 2 * static_cast<Eigen::Index>(l);
        predicted.segment<2>(row) = y.head<2>() / z;
        Matrix2x3 projection;
        projection << 1 / z, 0, -y.x() / (z * z), 0, 1 / z, -y.y() / (z * z);
        const Matrix2x3 byWorld = projection * camera.rotation; // J A

        const PoseColumns own = poseColumns(stateIndex, observations[l]);
        jacobian.block<2, 3>(row, own.position) = -byWorld;
        for (int k = 0; k < 4; ++k) {
            // The camera turns with the quaternion and its centre
            // c = p - Aᵀ t moves with it.
            const Eigen::Matrix3d &dA = camera.rotationDerivatives[k];
            const Eigen::Vector3d change = dA * d + camera.rotation * (dA.transpose() * camera.imuToCameraTranslation);
            jacobian.block<2, 1>(row, own.orientation + k) = projection * change;
        }
        if (throughPoint) {
            for (std::size_t i = 0; i < observations.size(); ++i) {
                const PoseColumns columns = poseColumns(stateIndex, observations[i]);
                jacobian.block<2, 3>(row, columns.position) += byWorld * point.positionJacobians[i];
                jacobian.block<2, 4>(row, columns.orientation) += byWorld * point.orientationJacobians[i];
            }
            if (withTimeShift)
                jacobian.block<2, 1>(row, stateIndex.sft) =
                    byWorld * point.timeShiftJacobian - input.imageVelocities[l];
        }
        if (withLandmark) jacobian.block<2, 3>(row, input.landmarkColumn) += byWorld;
    }
    return PROJECTION_VALID;
}

} // namespace odometry
