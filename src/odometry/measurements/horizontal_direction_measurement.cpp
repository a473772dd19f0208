/*
 * Turns a compass heading into a two-row measurement of a unit direction. The prediction and its
 * Jacobian come from predictHorizontalDirection; the noise is shaped so that in effect only the
 * angle counts.
 */
#include "odometry/measurements/horizontal_direction_measurement.h"

#include "odometry/filter/ekf_finite_check.h"
#include "odometry/measurements/horizontal_direction.h"
#include "util/base/numeric_helpers.h"

#include <cmath>

namespace odometry {
namespace {

// Variance along the measured direction: the length of the predicted unit
// vector is no information, only its angle is.
constexpr double ALONG_DIRECTION_VARIANCE = 1e5;

} // namespace

HorizontalDirectionMeasurement::HorizontalDirectionMeasurement(double heading, const Eigen::Vector3d &deviceVector,
                                                               double variance, int poseIndex, double gate,
                                                               bool withBias)
    : heading(heading), deviceVector(deviceVector), variance(variance), poseIndex(poseIndex), gate(gate),
      withBias(withBias) {}

bool HorizontalDirectionMeasurement::linearize(const EKFLinearizationPoint &point, EKFLinearization &out) const {
    requireFinite(Eigen::Vector2d(heading, variance), "heading or variance");
    requireFinite(deviceVector, "device vector");
    const EKFStateIndex &layout = point.layout;
    layout.requirePose(poseIndex);
    const int qCol = layout.orientationIndex(poseIndex);
    const Eigen::Vector4d q = point.state.segment<4>(qCol);
    // A bias column of -1, asked for or because the state has no such block, leaves the bias out
    // of H.
    const int bCol = withBias ? layout.bma : -1;
    Eigen::Vector2d predicted;
    // Writes the Jacobian straight into out, so after a later return of false out is partly filled
    // and must not be used.
    if (!predictHorizontalDirection(deviceVector, q, predicted, qCol, &out.jacobian, bCol)) return false;

    // Heading 90 (east) gives angle 0, measured (1, 0) and across (0, 1). The noise is then
    // diagonal, 1e5 for east and the given variance for north, where a small angle error shows up
    // almost unchanged in radians.
    const double angle = util::compassHeadingToAngle(heading);
    const Eigen::Vector2d measured(std::cos(angle), std::sin(angle));
    const Eigen::Vector2d across(-std::sin(angle), std::cos(angle));
    // More than 90° apart: the linearisation would pull the wrong way.
    if (measured.dot(predicted) < 0) return false;

    out.noise = ALONG_DIRECTION_VARIANCE * measured * measured.transpose() + variance * across * across.transpose();
    out.residual = measured - predicted;
    return true;
}

EKFUpdateForm HorizontalDirectionMeasurement::form() const {
    EKFUpdateForm form;
    form.gate = gate;
    return form;
}

} // namespace odometry
