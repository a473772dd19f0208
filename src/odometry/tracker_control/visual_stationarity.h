#ifndef ORVANTA_ODOMETRY_TRACKER_CONTROL_VISUAL_STATIONARITY_H
#define ORVANTA_ODOMETRY_TRACKER_CONTROL_VISUAL_STATIONARITY_H

// Whether the camera has visibly moved: the unit rays (bearings) of tracks
// seen in a reference frame set are compared with those of the current one.

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <vector>

namespace odometry {

// Track id -> unit ray in the camera's coordinates; one map per VIO frame.
using BearingMap = absl::flat_hash_map<std::int32_t, Eigen::Vector3f>;

struct VisualStationaritySettings {
    double angleDegrees = 0.2;
    float minTrackFraction = 0.15f;
    float unchangedFraction = 0.9f;
    int maxTrackedFeatures = 200;
};

// NO_MOTION (0), UNDECIDED (1) or MOTION (2) of the tracker control's
// verdicts. The reference must have a map for every frame of the current
// list (std::out_of_range otherwise).
std::int32_t visualStationarity(const std::vector<BearingMap> &reference, const std::vector<BearingMap> &current,
                                const VisualStationaritySettings &settings);

// Empties the map, keeping its storage for the next frame set.
void clearBearings(BearingMap &map);

} // namespace odometry

#endif
