#include "odometry/tracker_control/visual_stationarity.h"

#include "odometry/tracker_control/tracker_control.h"
#include "util/base/checked_access.h"

#include <cmath>

namespace odometry {

std::int32_t visualStationarity(const std::vector<BearingMap> &reference, const std::vector<BearingMap> &current,
                                const VisualStationaritySettings &settings) {
    if (reference.empty()) return TrackerControl::UNDECIDED;
    const float cosLimit = std::cos(static_cast<float>(settings.angleDegrees * M_PI / 180.0));
    if (current.empty()) return TrackerControl::UNDECIDED;
    std::size_t common = 0, unchanged = 0;
    for (std::size_t i = 0; i < current.size(); ++i) {
        const BearingMap &ref = util::at(reference, i);
        for (const auto &[id, bearing] : current[i]) {
            auto it = ref.find(id);
            if (it == ref.end()) continue;
            ++common;
            if (bearing.dot(it->second) >= cosLimit) ++unchanged;
        }
    }
    if (common == 0) return TrackerControl::UNDECIDED;
    // The float setting 0.15 is 0.15000001: 200 of them must still ask for
    // 30 tracks, not 31, so a rounding-sized excess is forgiven.
    const float required = static_cast<float>(settings.maxTrackedFeatures) * settings.minTrackFraction;
    if (static_cast<double>(required) > static_cast<double>(common) + 1e-4) return TrackerControl::UNDECIDED;
    const float ratio = static_cast<float>(unchanged) / static_cast<float>(common);
    return ratio >= settings.unchangedFraction ? TrackerControl::NO_MOTION : TrackerControl::MOTION;
}

void clearBearings(BearingMap &map) {
    // clear() gives a large table's storage back, and refilling it with a
    // frame set's tracks would grow it again step by step.
    absl::erase_if(map, [](const auto &) { return true; });
}

} // namespace odometry
