#include "slam/landmarks/april_tag_settings.h"

#include "parameters/parameters.h"

namespace slam {

AprilTagSettings AprilTagSettings::read(const odometry::Parameters &parameters) {
    const odometry::ParametersSlam &slam = parameters.slam;
    AprilTagSettings s;
    s.enabled = slam.useAprilTags;
    s.definitionPath = slam.aprilTagPath;
    s.family = slam.aprilTagFamily;
    s.defaultTagSize = slam.aprilTagSize;
    s.originTagId = slam.aprilTagId;
    s.maxCornerError = slam.aprilTagMaxCornerError;
    s.requireStereoAgreement = slam.aprilTagStrictValidity;
    s.storeLandmarks = slam.useLandmarks;
    s.stereo = parameters.tracker.useStereo;
    return s;
}

} // namespace slam
