/*
 * Fills the settings in two steps: the shared copy from the parameters, then the trail's full
 * span, worked out from the core trail sizes.
 */
#include "odometry/tracker_control/tracking_quality_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"

#include <algorithm>

namespace odometry {

TrackingQualitySettings TrackingQualitySettings::from(const Parameters &parameters) {
    const auto &c = parameters.core;
    TrackingQualitySettings s;
    parameters::copyTrackingQualitySettings(s, parameters);
    // With stride 3, 4 stride slots, length 20, 1 extra point and 4 sparse slots: 2 * 4 + 20 - 1 -
    // 4 = 23.
    const long long frames = static_cast<long long>(c.trailStride - 1) * c.trailStrideSlots + c.cameraTrailLength -
                             c.stateExtraPointCount - c.trailSparseSlots;
    // Clamped before the cast, as a negative count would wrap to a huge unsigned one.
    s.expectedTrailFrames = static_cast<std::uint64_t>(std::max(0LL, frames));
    return s;
}

} // namespace odometry
