#include "odometry/update/projection_jacobian.h"

#include "odometry/filter/ekf_jacobian_factors.h"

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

// What the rows depend on besides the observing trail poses.
struct RowDependencies {
    bool throughPoint; // the point moves with every observation's trail pose
    bool withLandmark;
    bool withTimeShift;
};

RowDependencies rowDependencies(const ProjectionJacobianInput &input) {
    const std::size_t n = input.cameraPoses.size();
    const TriangulatedPoint &point = input.point;
    const bool throughPoint = !point.positionJacobians.empty();
    const std::size_t observations = input.observations.size();
    if (observations < n) throw std::out_of_range("invalid vector subscript");
    if (throughPoint &&
        (point.positionJacobians.size() < observations || point.orientationJacobians.size() < observations))
        throw std::out_of_range("invalid vector subscript");
    const bool withTimeShift = throughPoint && input.timeShiftColumn && n > 0;
    if (withTimeShift && input.imageVelocities.size() < n) throw std::out_of_range("invalid vector subscript");
    return {throughPoint, input.landmarkColumn >= 1, withTimeShift};
}

// The state dimension, or with compact columns the last column the track's
// landmark block or pose columns reach.
Eigen::Index matrixWidth(const ProjectionJacobianInput &input, const RowDependencies &dependencies,
                         const EKFStateIndex &stateIndex) {
    if (!input.compactColumns) return input.stateDimension;
    if (dependencies.withLandmark) return Eigen::Index(input.landmarkColumn) + 3;
    Eigen::Index width = 0;
    for (const PoseCameraPair &observation : input.observations) {
        const PoseColumns columns = poseColumns(stateIndex, observation);
        width = std::max<Eigen::Index>(width, std::max(columns.position + 3, columns.orientation + 4));
    }
    return width;
}

// Every column the rows will touch lies inside the matrix.
bool columnsFit(const ProjectionJacobianInput &input, const RowDependencies &dependencies,
                const EKFStateIndex &stateIndex, Eigen::Index width) {
    const std::size_t n = input.cameraPoses.size();
    const std::size_t touchedPoses = dependencies.throughPoint ? input.observations.size() : n;
    for (std::size_t i = 0; i < touchedPoses; ++i) {
        const PoseColumns columns = poseColumns(stateIndex, input.observations[i]);
        if (!fits(columns.position, 3, width) || !fits(columns.orientation, 4, width)) return false;
    }
    if (dependencies.withLandmark && n > 0 && !fits(input.landmarkColumn, 3, width)) return false;
    return !(dependencies.withTimeShift && !fits(stateIndex.sft, 1, width));
}

// Observation l's predicted point, its derivative by the world point and by
// its own trail pose (position 3, quaternion 4).
struct ObservationProjection {
    Eigen::Vector2d predicted;
    Matrix2x3 byWorld; // J A
    Eigen::Matrix<double, 2, 7> byOwnPose;
};

std::int32_t projectObservation(const ProjectionJacobianInput &input, std::size_t l, ObservationProjection &out) {
    const TrailCameraPose &camera = input.cameraPoses[l];
    const Eigen::Vector3d d = input.point.position - camera.center;
    const Eigen::Vector3d y = camera.rotation * d;
    const double z = y.z();
    if (z == 0) return PROJECTION_ZERO_DEPTH;
    if (z < 0) return PROJECTION_BEHIND_CAMERA;
    out.predicted = y.head<2>() / z;
    Matrix2x3 projection;
    projection << 1 / z, 0, -y.x() / (z * z), 0, 1 / z, -y.y() / (z * z);
    out.byWorld = projection * camera.rotation;
    out.byOwnPose.leftCols<3>() = -out.byWorld;
    for (int k = 0; k < 4; ++k) {
        // The camera turns with the quaternion and its centre
        // c = p - Aᵀ t moves with it.
        const Eigen::Matrix3d &dA = camera.rotationDerivatives[k];
        const Eigen::Vector3d change = dA * d + camera.rotation * (dA.transpose() * camera.imuToCameraTranslation);
        out.byOwnPose.col(3 + k) = projection * change;
    }
    return PROJECTION_VALID;
}

// The two rows of observation l, from its projection: its predicted point and
// the derivatives by its own trail pose, through the point by every
// observation's pose and the time shift, and by the landmark.
void writeObservationRows(const ProjectionJacobianInput &input, const RowDependencies &dependencies,
                          const EKFStateIndex &stateIndex, std::size_t l, const ObservationProjection &projected,
                          Eigen::Ref<Eigen::MatrixXd> jacobian, Eigen::Ref<Eigen::VectorXd> predicted) {
    const TriangulatedPoint &point = input.point;
    const std::vector<PoseCameraPair> &observations = input.observations;
    const Eigen::Index row = 2 * static_cast<Eigen::Index>(l);
    predicted.segment<2>(row) = projected.predicted;
    const Matrix2x3 &byWorld = projected.byWorld;

    const PoseColumns own = poseColumns(stateIndex, observations[l]);
    jacobian.block<2, 3>(row, own.position) = projected.byOwnPose.leftCols<3>();
    jacobian.block<2, 4>(row, own.orientation) = projected.byOwnPose.rightCols<4>();
    if (dependencies.throughPoint) {
        for (std::size_t i = 0; i < observations.size(); ++i) {
            const PoseColumns columns = poseColumns(stateIndex, observations[i]);
            jacobian.block<2, 3>(row, columns.position) += byWorld * point.positionJacobians[i];
            jacobian.block<2, 4>(row, columns.orientation) += byWorld * point.orientationJacobians[i];
        }
        if (dependencies.withTimeShift)
            jacobian.block<2, 1>(row, stateIndex.sft) = byWorld * point.timeShiftJacobian - input.imageVelocities[l];
    }
    if (dependencies.withLandmark) jacobian.block<2, 3>(row, input.landmarkColumn) += byWorld;
}

// The point's factor has rank 3 when the point depends on the state, else 0.
Eigen::Index pointRank(const RowDependencies &dependencies) {
    return dependencies.throughPoint || dependencies.withLandmark ? 3 : 0;
}

// V of the factored form, the point's derivative by the state: the sum of
// the observations' shares at each pose, the time shift, the landmark.
void writePointDerivative(const ProjectionJacobianInput &input, const RowDependencies &dependencies,
                          const EKFStateIndex &stateIndex, EKFJacobianFactors &factors) {
    auto V = factors.V();
    const TriangulatedPoint &point = input.point;
    if (dependencies.throughPoint) {
        for (std::size_t i = 0; i < input.observations.size(); ++i) {
            const PoseColumns columns = poseColumns(stateIndex, input.observations[i]);
            V.block<3, 3>(0, columns.position) += point.positionJacobians[i];
            V.block<3, 4>(0, columns.orientation) += point.orientationJacobians[i];
        }
        if (dependencies.withTimeShift) V.col(stateIndex.sft) += point.timeShiftJacobian;
    }
    if (dependencies.withLandmark) V.block<3, 3>(0, input.landmarkColumn) += Eigen::Matrix3d::Identity();
}

// Observation l's rows in factored form: U the derivative by the point (when
// the point moves with the state), D the own pose's block and the time
// shift's direct part, from its projection.
void writeObservationFactors(const ProjectionJacobianInput &input, const RowDependencies &dependencies,
                             const EKFStateIndex &stateIndex, std::size_t l, const ObservationProjection &projected,
                             EKFJacobianFactors &factors) {
    const Eigen::Index row = 2 * static_cast<Eigen::Index>(l);
    if (pointRank(dependencies) > 0) factors.U().block<2, 3>(row, 0) = projected.byWorld;
    const PoseColumns own = poseColumns(stateIndex, input.observations[l]);
    if (own.orientation == own.position + 3) {
        factors.addBlock(row, own.position, 2, 7) = projected.byOwnPose;
    } else {
        factors.addBlock(row, own.position, 2, 3) = projected.byOwnPose.leftCols<3>();
        factors.addBlock(row, own.orientation, 2, 4) = projected.byOwnPose.rightCols<4>();
    }
    if (dependencies.throughPoint && dependencies.withTimeShift)
        factors.addBlock(row, stateIndex.sft, 2, 1) = -input.imageVelocities[l];
}

// The Jacobian's width, or -1 when a column would fall outside the state.
Eigen::Index checkedWidth(const ProjectionJacobianInput &input, const RowDependencies &dependencies,
                          const EKFStateIndex &stateIndex) {
    const Eigen::Index width = matrixWidth(input, dependencies, stateIndex);
    if (width < 0 || !columnsFit(input, dependencies, stateIndex, width)) return -1;
    return width;
}

// Into zeroed outputs of 2 rows per camera pose; with `factors`, H in
// factored form too, from the same projections (the factors are only
// complete when the status is valid).
std::int32_t writeRows(const ProjectionJacobianInput &input, const RowDependencies &dependencies,
                       const EKFStateIndex &stateIndex, Eigen::Ref<Eigen::MatrixXd> jacobian,
                       Eigen::Ref<Eigen::VectorXd> predicted, EKFJacobianFactors *factors = nullptr) {
    if (factors) {
        factors->reset(jacobian.rows(), jacobian.cols(), pointRank(dependencies));
        writePointDerivative(input, dependencies, stateIndex, *factors);
    }
    ObservationProjection projected;
    for (std::size_t l = 0; l < input.cameraPoses.size(); ++l) {
        const std::int32_t status = projectObservation(input, l, projected);
        if (status != PROJECTION_VALID) return status;
        writeObservationRows(input, dependencies, stateIndex, l, projected, jacobian, predicted);
        if (factors) writeObservationFactors(input, dependencies, stateIndex, l, projected, *factors);
    }
    return PROJECTION_VALID;
}

} // namespace

std::int32_t computeProjectionJacobian(const ProjectionJacobianInput &input, Eigen::MatrixXd &jacobian,
                                       Eigen::VectorXd &predicted, const EKFStateIndex &stateIndex) {
    const RowDependencies dependencies = rowDependencies(input);
    const Eigen::Index width = checkedWidth(input, dependencies, stateIndex);
    if (width < 0) return PROJECTION_COLUMN_OUTSIDE;
    const Eigen::Index rows = 2 * static_cast<Eigen::Index>(input.cameraPoses.size());
    jacobian.setZero(rows, width);
    predicted.setZero(rows);
    return writeRows(input, dependencies, stateIndex, jacobian, predicted);
}

std::int32_t computeProjectionJacobian(const ProjectionJacobianInput &input, util::ScratchMatrix &jacobian,
                                       util::ScratchMatrix &predicted, const EKFStateIndex &stateIndex,
                                       EKFJacobianFactors *factors) {
    const RowDependencies dependencies = rowDependencies(input);
    const Eigen::Index width = checkedWidth(input, dependencies, stateIndex);
    if (width < 0) return PROJECTION_COLUMN_OUTSIDE;
    const Eigen::Index rows = 2 * static_cast<Eigen::Index>(input.cameraPoses.size());
    util::ScratchMatrix::VectorView values = predicted.vector(rows);
    values.setZero();
    return writeRows(input, dependencies, stateIndex, jacobian.setZero(rows, width), values, factors);
}

} // namespace odometry
