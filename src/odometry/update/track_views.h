#ifndef ORVANTA_ODOMETRY_UPDATE_TRACK_VIEWS_H
#define ORVANTA_ODOMETRY_UPDATE_TRACK_VIEWS_H

// Which views of a tracked feature the measurement models may use.

#include "tracker/records/feature.h"

#include <cstdint>

namespace odometry {

// A view the tracker followed in this frame (plain or promoted).
inline bool isUsableView(std::int32_t status) {
    return status == tracker::Feature::TRACKED || status == tracker::Feature::TRACKED_PROMOTED;
}

} // namespace odometry

#endif
