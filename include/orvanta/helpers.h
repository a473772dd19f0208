#ifndef ORVANTA_HELPERS_H
#define ORVANTA_HELPERS_H

// Free helpers used next to the session outputs: version, position
// covariances, Euler angles (degrees) of public quaternions and local
// east-north-up coordinates of WGS-84 points.

#include "orvanta/export.h"
#include "orvanta/types.h"

#include <array>
#include <string>

namespace orvanta {

ORVANTA_EXPORT std::string getSdkVersion();

// Diagonal covariance (x, y horizontal, z vertical) of two standard deviations.
ORVANTA_EXPORT std::array<std::array<double, 3>, 3> buildCovarianceMatrix(double horizontalStd, double verticalStd);
// Square root of the Frobenius norm of the horizontal block.
ORVANTA_EXPORT double getHorizontalUncertainty(const std::array<std::array<double, 3>, 3> &covariance);
ORVANTA_EXPORT double getVerticalUncertainty(const std::array<std::array<double, 3>, 3> &covariance);

// Roll about x, then pitch about y, then yaw about z, in the fixed frame.
ORVANTA_EXPORT Quaternion eulerToQuaternion(double yawDegrees, double pitchDegrees, double rollDegrees);
// Angles of the z-y-x decomposition; the yaw always lies in [0, 180].
ORVANTA_EXPORT double getQuaternionYaw(const Quaternion &quaternion);
ORVANTA_EXPORT double getQuaternionPitch(const Quaternion &quaternion);
ORVANTA_EXPORT double getQuaternionRoll(const Quaternion &quaternion);

// East-north-up coordinates (metres) of `point` in the frame whose origin is
// `origin`, as the global outputs place their camera poses.
ORVANTA_EXPORT Vector3d wgsToEnu(const WgsCoordinates &point, const WgsCoordinates &origin);

} // namespace orvanta

#endif
