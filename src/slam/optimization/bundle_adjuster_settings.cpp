/*
 * Copies the shared settings first, then sets three fields directly from the parameters.
 */
#include "slam/optimization/bundle_adjuster_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"

namespace slam {

BundleAdjusterSettings readBundleAdjusterSettings(const odometry::Parameters &parameters) {
    const auto &p = parameters.slam;
    BundleAdjusterSettings s;
    parameters::copyBundleAdjusterSettings(s, parameters);
    // Replaces the default {0}, so an empty parameter list leaves no camera id here.
    s.fixedCameraIds.assign(p.bundleAdjustmentCameras.begin(), p.bundleAdjustmentCameras.end());
    s.heldKeyFramesPoseOnly = !p.useLocalBa;
    s.vioMinParallaxDegrees = p.vioMinParallaxDegrees;
    return s;
}

} // namespace slam
