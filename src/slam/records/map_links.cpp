/*
 * Builds odometry links whose kind matches the one payload filled in, and exchanges whole links on
 * behalf of the move operations.
 */
#include "slam/records/map_links.h"

#include <algorithm>
#include <utility>

namespace slam {

// Every payload is exchanged whatever the kind, so a field left out here would be lost on a move.
// A move-constructed link starts from the defaults, which leaves its source UNFILLED.
void OdometryLink::swap(OdometryLink &other) noexcept {
    if (this == &other) return;
    std::swap(kind, other.kind);
    std::swap(relativePose, other.relativePose);
    std::swap(weights, other.weights);
    std::swap(imuFactor, other.imuFactor);
    std::swap(recoveredImuFactor, other.recoveredImuFactor);
    std::swap(vioFactor, other.vioFactor);
}

OdometryLink OdometryLink::fromRelativePose(const util::SE3d &pose, const float weights[18]) {
    OdometryLink link;
    link.kind = RELATIVE_POSE;
    link.relativePose = pose;
    // Reads 18 floats; the bound in the signature is not enforced, so the caller must supply them
    // all.
    std::copy(weights, weights + link.weights.size(), link.weights.begin());
    return link;
}

OdometryLink OdometryLink::fromImuFactor(const float values[6]) {
    OdometryLink link;
    link.kind = IMU_FACTOR;
    std::copy(values, values + link.imuFactor.size(), link.imuFactor.begin());
    return link;
}

OdometryLink OdometryLink::fromRecoveredImuFactor(const solver::NonLinearRecoveredImuFactor &factor) {
    OdometryLink link;
    link.kind = RECOVERED_IMU_FACTOR;
    link.recoveredImuFactor = factor;
    return link;
}

OdometryLink OdometryLink::fromVioFactor(const VioFactorPayload &payload) {
    OdometryLink link;
    link.kind = VIO_FACTOR;
    link.vioFactor = payload;
    return link;
}

} // namespace slam
