#include "slam/registration/multiway_registration_settings.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

namespace slam {

MultiwayRegistrationSettings readMultiwayRegistrationSettings(const odometry::Parameters &parameters) {
    const auto &p = parameters.slam;
    MultiwayRegistrationSettings s;
    s.fragmentSize = p.multiwaySegmentKeyFrames;
    s.fragmentDistanceLimit = p.multiwayMaxDistance;
    s.minOverlap = p.multiwayIcpMinOverlap;
    s.minEigenRatio = p.multiwayIcpMinConditioning;
    s.loopClosureWeightScale = p.loopClosureInformationScale;
    s.absolutePosePriors = p.useAbsolutePosePrior;
    if (s.fragmentSize == 0) util::throwError("multiwaySegmentKeyFrames must be at least 1 for multiway registration.");
    return s;
}

} // namespace slam
