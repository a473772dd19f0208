/*
 * Gathers the external pose settings, with standard deviations stored per pose sample kind, and
 * checks a kind before it serves as an index.
 */
#include "odometry/sensors/external_pose_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"
#include "slam/records/pose_sample.h"
#include "util/base/error.h"

namespace odometry {

ExternalPoseSettings ExternalPoseSettings::fromParameters(const Parameters &parameters) {
    const ParametersCore &core = parameters.core;
    ExternalPoseSettings s;
    parameters::copyExternalPoseSettings(s, parameters);
    // Set after the general copy, so these core values are the ones that remain.
    s.positionStd[slam::PoseSample::GNSS] = core.gnssPositionStd;
    s.positionStd[slam::PoseSample::EXTERNAL] = core.externalPosePositionStd;
    s.orientationStd[slam::PoseSample::GNSS] = core.gnssOrientationStd;
    s.orientationStd[slam::PoseSample::EXTERNAL] = core.externalPoseOrientationStd;
    return s;
}

// Returns the kind unchanged, since the enumerators themselves index the arrays; other values are
// refused.
int ExternalPoseSettings::kindIndex(int kind) {
    if (kind != slam::PoseSample::GNSS && kind != slam::PoseSample::EXTERNAL)
        util::throwError("Unknown pose sample kind %d.", kind);
    return kind;
}

} // namespace odometry
