#ifndef ORVANTA_SLAM_RELOCALIZATION_LANDMARK_LOCALIZER_H
#define ORVANTA_SLAM_RELOCALIZATION_LANDMARK_LOCALIZER_H

// Localises the map against landmarks with known world poses (AprilTags from
// their definition file). The first time the map holds enough usable
// landmark observations, the whole map moves so that the pending key frame
// sits where its first usable observation puts it; every call then
// re-optimises the map against the landmarks. Consecutive failures are
// counted so that the SLAM step can start over with an empty map.

#include "slam/relocalization/re_recognition.h"

#include <memory>

namespace odometry {
struct ParametersSlam;
}

namespace slam {

class LoopClosureOptimizer;
class Map;

class LandmarkLocalizer {
public:
    // Copies the settings it reads; the optimiser is not owned and must
    // outlive the localiser.
    static std::unique_ptr<LandmarkLocalizer> build(const odometry::ParametersSlam &parameters,
                                                    LoopClosureOptimizer &loopClosureOptimizer);

    // True once a landmark optimisation has succeeded.
    virtual bool isAligned() = 0;
    // Localises the map's pending key frame; false when it has no usable
    // landmark observation, before enough of them exist, or when the
    // optimisation fails.
    virtual bool localize(Map &map, ReRecognition::Result &result) = 0;
    // After a failed localisation: the map should be emptied and the step repeated.
    virtual bool shouldReset(const Map &map) = 0;
    virtual ~LandmarkLocalizer() = default;
};

} // namespace slam

#endif
