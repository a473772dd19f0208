// The record's names of the key-frame creator's settings.

#include "aft/window/key_frame_creator_settings.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"
#include "util/base/numeric_helpers.h"

#include <algorithm>

namespace aft {

// Fills the creator's settings through a shared copy helper, then derives the map-point period
// from the SLAM exchange interval.
KeyFrameCreatorSettings KeyFrameCreatorSettings::fromParameters(const odometry::Parameters &parameters) {
    KeyFrameCreatorSettings settings;
    parameters::copyKeyFrameCreatorSettings(settings, parameters);
    // An interval of 0 becomes 1, which means every completed key frame.
    const std::uint32_t interval = std::max<std::uint32_t>(parameters.slam.slamExchangeInterval, 1);
    settings.mapPointPeriod = util::countAsInt32(interval);
    return settings;
}

} // namespace aft
