// Stereo point fusion: the stored stereo point of every stereo pair of a
// track, carried into inverse-depth form in one anchor camera and fused by
// information weighting.

#include "odometry/update/camera_poses.h"
#include "odometry/update/measurement_model.h"

#include "parameters/parameters.h"
#include "util/math/pose_math.h"

#include <Eigen/LU>

#include <algorithm>
#include <stdexcept>

namespace odometry {
namespace {

constexpr double MIN_SQUARED_DISTANCE = 1e-5; // of a stereo point from its camera
constexpr double MIN_ANCHOR_DEPTH = 0.01;
constexpr double MIN_INFORMATION_NORM = 1e-10;

// Pairs of the first two observations of each pose number, in list order.
void findStereoPairs(const std::vector<PoseCameraPair> &observations, MeasurementModelWorkspace &workspace) {
    auto &pairs = workspace.stereoPairs;
    auto &paired = workspace.pairedPoseNumbers;
    pairs.clear();
    paired.clear();
    for (std::size_t a = 0; a < observations.size(); ++a) {
        const std::int32_t poseNumber = observations[a].poseNumber;
        const auto slot = std::lower_bound(paired.begin(), paired.end(), poseNumber);
        if (slot != paired.end() && *slot == poseNumber) continue;
        for (std::size_t b = a + 1; b < observations.size(); ++b) {
            if (observations[b].poseNumber != poseNumber) continue;
            pairs.push_back({static_cast<int>(a), static_cast<int>(b)});
            paired.insert(slot, poseNumber);
            break;
        }
    }
}

// Derivative of a Jacobian of util::inverseDepthProjection along a change of
// its argument, from the three second-derivative blocks.
Eigen::Matrix3d jacobianChange(const Eigen::Matrix<double, 3, 9> &second, const Eigen::Vector3d &change) {
    return change(0) * second.leftCols<3>() + change(1) * second.middleCols<3>(3) + change(2) * second.rightCols<3>();
}

// One contributing pair's terms and everything needed to differentiate them.
struct PairTerms {
    const TrailCameraPose *camera;
    Eigen::Vector3d point; // p, in the pair's camera
    Eigen::Vector3d world; // w
    Eigen::Vector3d inAnchor; // x_k, inverse-depth form in the anchor camera
    Eigen::Matrix3d stereoJacobian, anchorJacobian; // G_s, G_a
    Eigen::Matrix<double, 3, 9> stereoSecond, anchorSecond;
    Eigen::Matrix3d betweenCameras; // the pair camera's axes into the anchor's
    Eigen::Matrix3d transfer; // D
    Eigen::Matrix3d weight; // W
};

// A change of one parameter: of the pair camera's rotation and centre, of the
// anchor's, and of the stored stereo point.
struct Change {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Zero();
    Eigen::Vector3d center = Eigen::Vector3d::Zero();
    Eigen::Matrix3d anchorRotation = Eigen::Matrix3d::Zero();
    Eigen::Vector3d anchorCenter = Eigen::Vector3d::Zero();
    Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
};

// The change of position or orientation parameter j of a camera; the centre
// stays fixed under orientation unless `withCenterTurn`.
void poseParameterChange(const TrailCameraPose &camera, int j, bool withCenterTurn, Eigen::Matrix3d &rotation,
                         Eigen::Vector3d &center) {
    if (j < 3) {
        center(j) = 1;
        return;
    }
    rotation = camera.rotationDerivatives[j - 3];
    if (withCenterTurn) center = camera.centerTurn(j - 3);
}

// The terms of the pair whose first observation is seen by `camera`. False
// when the pair contributes nothing: no stored point, a point at its camera
// or behind the anchor, or a weight that cannot be formed.
bool pairTerms(const TrailCameraPose &camera, const TrailCameraPose &anchor, PairTerms &t) {
    if (!camera.hasStereoPoint) return false;
    t.camera = &camera;
    t.point = util::inverseDepthProjection(camera.stereoPoint, t.stereoJacobian, &t.stereoSecond);
    if (t.point.squaredNorm() < MIN_SQUARED_DISTANCE) return false;
    t.world = camera.rotation.transpose() * t.point + camera.center;
    const Eigen::Vector3d anchorPoint = anchor.rotation * (t.world - anchor.center);
    if (anchorPoint.z() < MIN_ANCHOR_DEPTH) return false;
    t.inAnchor = util::inverseDepthProjection(anchorPoint, t.anchorJacobian, &t.anchorSecond);
    t.betweenCameras = anchor.rotation * camera.rotation.transpose();
    t.transfer = t.anchorJacobian * t.betweenCameras * t.stereoJacobian;
    const Eigen::Matrix3d &covariance = camera.stereoPointCovariance;
    const Eigen::Matrix3d anchorCovariance = t.transfer * covariance * t.transfer.transpose();
    if (anchorCovariance.norm() < MIN_INFORMATION_NORM) return false;
    t.weight = anchorCovariance.inverse(); // cofactors
    return !t.weight.hasNaN();
}

// Adds the pair's change of the weighted sum (B) and of the information sum
// (K) along one parameter change to derivative column `column`.
void addPairChange(MeasurementModelWorkspace &workspace, const PairTerms &t, const TrailCameraPose &anchor,
                   Eigen::Index column, const Change &d) {
    const TrailCameraPose &camera = *t.camera;
    const Eigen::Matrix3d &anchorRotation = anchor.rotation;
    const Eigen::Matrix3d &covariance = camera.stereoPointCovariance;
    const Eigen::Vector3d dPoint = t.stereoJacobian * d.stereoPoint;
    const Eigen::Vector3d dAnchorPoint =
        d.anchorRotation * (t.world - anchor.center) +
        anchorRotation *
            (d.rotation.transpose() * t.point + camera.rotation.transpose() * dPoint + d.center - d.anchorCenter);
    const Eigen::Vector3d dInAnchor = t.anchorJacobian * dAnchorPoint;
    const Eigen::Matrix3d dAnchorJacobian = jacobianChange(t.anchorSecond, dAnchorPoint);
    const Eigen::Matrix3d dStereoJacobian = jacobianChange(t.stereoSecond, d.stereoPoint);
    const Eigen::Matrix3d dTransfer =
        dAnchorJacobian * t.betweenCameras * t.stereoJacobian +
        t.anchorJacobian * d.anchorRotation * camera.rotation.transpose() * t.stereoJacobian +
        t.anchorJacobian * anchorRotation * d.rotation.transpose() * t.stereoJacobian +
        t.anchorJacobian * t.betweenCameras * dStereoJacobian;
    const Eigen::Matrix3d dCovariance =
        dTransfer * covariance * t.transfer.transpose() + t.transfer * covariance * dTransfer.transpose();
    const Eigen::Matrix3d dWeight = -t.weight * dCovariance * t.weight;
    workspace.weightedSumDerivatives.block<3, 1>(0, column) += dWeight * t.inAnchor + t.weight * dInAnchor;
    workspace.informationSumDerivatives.block<3, 3>(0, 3 * column) += dWeight;
}

// Pair k's changes along its camera's pose, the anchor's pose and, with the
// time shift, its stored point's motion.
void addPairDerivatives(MeasurementModelWorkspace &workspace, const MeasuredTrack &track, const TrailCameraPose &anchor,
                        Eigen::Index k, const PairTerms &t, bool withTimeShift, Eigen::Index timeColumn) {
    const TrailCameraPose &camera = *t.camera;
    for (int j = 0; j < 7; ++j) {
        Change own;
        poseParameterChange(camera, j, track.withCenterTurn, own.rotation, own.center);
        if (k == 0) { // the pair's camera is the anchor
            own.anchorRotation = own.rotation;
            own.anchorCenter = own.center;
        }
        addPairChange(workspace, t, anchor, 7 * k + j, own);
        if (k == 0) continue;
        Change ofAnchor;
        poseParameterChange(anchor, j, track.withCenterTurn, ofAnchor.anchorRotation, ofAnchor.anchorCenter);
        addPairChange(workspace, t, anchor, j, ofAnchor);
    }
    if (withTimeShift) {
        // The stored point moves with both views of its pair.
        const std::array<int, 2> &pair = workspace.stereoPairs[std::size_t(k)];
        Eigen::Vector4d velocities;
        velocities << track.imageVelocities[pair[0]], track.imageVelocities[pair[1]];
        Change shift;
        shift.stereoPoint = camera.stereoPointJacobian * velocities;
        addPairChange(workspace, t, anchor, timeColumn, shift);
    }
}

// The fused estimate in inverse-depth form in the anchor camera and what its
// derivatives are formed from.
struct FusedPoint {
    Eigen::Matrix3d covariance; // S⁻¹
    Eigen::Vector3d fused; // S⁻¹ b
    Eigen::Matrix3d jacobian; // of its projection into the anchor camera
    Eigen::Vector3d inAnchorCamera;
};

FusedPoint fusedPoint(const Eigen::Matrix3d &information, const Eigen::Vector3d &weightedSum) {
    FusedPoint point;
    point.covariance = information.inverse(); // cofactors
    point.fused = point.covariance * weightedSum;
    point.inAnchorCamera = util::inverseDepthProjection(point.fused, point.jacobian);
    return point;
}

// The world point's derivatives by the trail pose of each pair's first
// observation (the other observations' stay zero) and by the time shift.
void writeFusedDerivatives(const MeasurementModelWorkspace &workspace, const MeasuredTrack &track,
                           const TrailCameraPose &anchor, const FusedPoint &point, bool withTimeShift,
                           Eigen::Index timeColumn, TriangulatedPoint &result) {
    const std::size_t n = track.observations.size();
    result.positionJacobians.assign(n, Eigen::Matrix3d::Zero());
    result.orientationJacobians.assign(n, Eigen::Matrix<double, 3, 4>::Zero());
    const Eigen::Matrix3d toWorld = anchor.rotation.transpose() * point.jacobian;
    const auto positionChange = [&](Eigen::Index column) -> Eigen::Vector3d {
        const Eigen::Vector3d dFused =
            point.covariance * (workspace.weightedSumDerivatives.block<3, 1>(0, column) -
                                workspace.informationSumDerivatives.block<3, 3>(0, 3 * column) * point.fused);
        Eigen::Vector3d dPosition = toWorld * dFused;
        if (column < 7) { // the anchor's own pose
            if (column < 3) {
                dPosition(column) += 1;
            } else {
                dPosition += anchor.rotationDerivatives[column - 3].transpose() * point.inAnchorCamera;
                if (track.withCenterTurn) dPosition += anchor.centerTurn(int(column) - 3);
            }
        }
        return dPosition;
    };
    const auto &pairs = workspace.stereoPairs;
    for (Eigen::Index k = 0; k < static_cast<Eigen::Index>(pairs.size()); ++k) {
        const int a = pairs[std::size_t(k)][0];
        for (int j = 0; j < 3; ++j) result.positionJacobians[a].col(j) = positionChange(7 * k + j);
        for (int j = 0; j < 4; ++j) result.orientationJacobians[a].col(j) = positionChange(7 * k + 3 + j);
    }
    result.timeShiftJacobian = withTimeShift ? positionChange(timeColumn) : Eigen::Vector3d::Zero();
}

} // namespace

MeasurementModelStatus fuseStereoPoints(MeasurementModelWorkspace &workspace, const MeasuredTrack &track,
                                        TriangulatedPoint &result) {
    const std::vector<PoseCameraPair> &observations = track.observations;
    const std::vector<TrailCameraPose> &cameras = track.cameraPoses;
    const bool withTimeShift = workspace.parameters.estimateTimeShift;
    if (cameras.size() < observations.size() || (withTimeShift && track.imageVelocities.size() < observations.size()))
        throw std::out_of_range("invalid vector subscript");

    findStereoPairs(observations, workspace);
    const auto &pairs = workspace.stereoPairs;
    // Without a pair there is no anchor camera and nothing to fuse.
    if (pairs.empty()) return MeasurementModelStatus::DEGENERATE;
    const Eigen::Index pairCount = static_cast<Eigen::Index>(pairs.size());
    const Eigen::Index columns = 7 * pairCount + 1;
    const Eigen::Index timeColumn = columns - 1;

    const TrailCameraPose &anchor = cameras[pairs[0][0]];
    prepareColumns(workspace.weightedSumDerivatives, columns); // B
    prepareColumns(workspace.informationSumDerivatives, 3 * columns); // K

    Eigen::Matrix3d information = Eigen::Matrix3d::Zero(); // S
    Eigen::Vector3d weightedSum = Eigen::Vector3d::Zero(); // b
    for (Eigen::Index k = 0; k < pairCount; ++k) {
        PairTerms t;
        if (!pairTerms(cameras[pairs[k][0]], anchor, t)) continue;
        information += t.weight;
        weightedSum += t.weight * t.inAnchor;
        addPairDerivatives(workspace, track, anchor, k, t, withTimeShift, timeColumn);
    }
    if (information.norm() < MIN_INFORMATION_NORM) return MeasurementModelStatus::DEGENERATE;

    const FusedPoint point = fusedPoint(information, weightedSum);
    const Eigen::Vector3d position = anchor.rotation.transpose() * point.inAnchorCamera + anchor.center;
    result.position = position;
    if (isBehindAnyCamera(position, cameras)) return MeasurementModelStatus::BEHIND_CAMERA;
    writeFusedDerivatives(workspace, track, anchor, point, withTimeShift, timeColumn, result);
    return MeasurementModelStatus::VALID;
}

} // namespace odometry
