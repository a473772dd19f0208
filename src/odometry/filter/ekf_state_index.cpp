/*
 * Works out where each block of the state vector starts. Optional blocks are packed behind baa, an
 * absent one gets -1 and takes no room, and the camera trail begins after the last one present.
 */
#include "odometry/filter/ekf_state_index.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

namespace odometry {

EKFStateIndex::EKFStateIndex(const Parameters &parameters)
    : EKFStateIndex(parameters.core.initialMagnetometerBiasVariance > 0,
                    parameters.core.initialAccTransformVariance > 0, parameters.core.estimateTimeShift,
                    parameters.core.cameraTrailLength, parameters.core.stateExtraPointCount) {}

EKFStateIndex::EKFStateIndex(bool withBma, bool withBat, bool withSft, std::int64_t camPoseCount,
                             std::int64_t pointCount)
    : camPoseCount(camPoseCount), pointCount(pointCount) {
    int next = baa + 3;
    const auto place = [&next](bool present, int size) {
        if (!present) return -1;
        const int start = next;
        next += size;
        return start;
    };
    // The order of these calls fixes the layout. With baa at 13, no bma and the other two present,
    // bat is 16, sft 19 and cam 20.
    bma = place(withBma, 3);
    bat = place(withBat, 3);
    sft = place(withSft, 1);
    cam = next;
}

void EKFStateIndex::requirePose(int i) const {
    if (i < -1 || i >= camPoseCount)
        util::throwError("Trail pose %d does not exist (trail of %d).", i, static_cast<int>(camPoseCount));
}

int EKFStateIndex::index(EkfVariable variable) const {
    switch (static_cast<unsigned>(variable)) {
    case POS: return pos;
    case VEL: return vel;
    case ORI: return ori;
    case BGA: return bga;
    case BAA: return baa;
    case BMA: return bma;
    case BAT: return bat;
    case SFT: return sft;
    case CAM: return cam;
    // The same -1 as for an absent block, so a caller that skips negative indices passes over it.
    default: util::printError("Invalid EkfVariable for index()"); return -1;
    }
}

} // namespace odometry
