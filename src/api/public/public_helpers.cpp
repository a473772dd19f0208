/*
 * Small public helpers for covariances, Euler angles and local coordinates. Angles are degrees at
 * the interface and radians inside; the three angle getters share one decomposition, the
 * counterpart of eulerToQuaternion.
 */
#include "orvanta/helpers.h"
#include "orvanta/version.h"

#include "api/public/public_conversions.h"
#include "util/sensors/gnss.h"

#include <Eigen/Geometry>

#include <cmath>

namespace orvanta {
namespace {

constexpr double DEGREES_PER_RADIAN = 180.0 / M_PI;

// z-y-x Euler angles (yaw, pitch, roll) in radians.
Eigen::Vector3d eulerAngles(const Quaternion &quaternion) {
    // A zero quaternion skips the normalising and yields the identity matrix, hence zero angles.
    Eigen::Quaterniond q = util::copyQuaternion(quaternion);
    if (q.squaredNorm() > 0.0) q.normalize();
    // Several triples describe one rotation: yaw 150, pitch 180, roll 180 equals yaw -30 alone.
    // Use the three angles together, and do not expect the ones given to eulerToQuaternion back.
    return q.toRotationMatrix().eulerAngles(2, 1, 0);
}

} // namespace

std::string getSdkVersion() { return ORVANTA_VERSION_STRING; }

std::array<std::array<double, 3>, 3> buildCovarianceMatrix(double horizontalStd, double verticalStd) {
    const double h2 = horizontalStd * horizontalStd;
    return {{{h2, 0.0, 0.0}, {0.0, h2, 0.0}, {0.0, 0.0, verticalStd * verticalStd}}};
}

// Square root of the Frobenius norm of the horizontal 2x2 block. For a standard deviation of 2 on
// both axes: sqrt(sqrt(16 + 16)) = 2.38, so this does not invert buildCovarianceMatrix.
double getHorizontalUncertainty(const std::array<std::array<double, 3>, 3> &c) {
    return std::sqrt(std::sqrt(c[0][0] * c[0][0] + c[0][1] * c[0][1] + c[1][0] * c[1][0] + c[1][1] * c[1][1]));
}

double getVerticalUncertainty(const std::array<std::array<double, 3>, 3> &c) { return std::sqrt(c[2][2]); }

// The rightmost factor acts first: roll about x, then pitch about y, then yaw about z. Swapping
// factors changes the result.
Quaternion eulerToQuaternion(double yawDegrees, double pitchDegrees, double rollDegrees) {
    const Eigen::Quaterniond q = Eigen::AngleAxisd(yawDegrees / DEGREES_PER_RADIAN, Eigen::Vector3d::UnitZ()) *
                                 Eigen::AngleAxisd(pitchDegrees / DEGREES_PER_RADIAN, Eigen::Vector3d::UnitY()) *
                                 Eigen::AngleAxisd(rollDegrees / DEGREES_PER_RADIAN, Eigen::Vector3d::UnitX());
    return util::copyQuaternion(q);
}

double getQuaternionYaw(const Quaternion &q) { return eulerAngles(q)[0] * DEGREES_PER_RADIAN; }
double getQuaternionPitch(const Quaternion &q) { return eulerAngles(q)[1] * DEGREES_PER_RADIAN; }
double getQuaternionRoll(const Quaternion &q) { return eulerAngles(q)[2] * DEGREES_PER_RADIAN; }

Vector3d wgsToEnu(const WgsCoordinates &point, const WgsCoordinates &origin) {
    return util::copyVector3d(util::wgsToEnuAt(point, origin));
}

} // namespace orvanta
