#ifndef ORVANTA_SLAM_RELOCALIZATION_LANDMARK_LOCALIZER_H
#define ORVANTA_SLAM_RELOCALIZATION_LANDMARK_LOCALIZER_H

// Localises the map's pending key frame by its landmark observations. This
// build has no implementation; `useLandmarks` is refused when the pipeline
// is built.

#include "slam/relocalization/re_recognition.h"

namespace slam {

class Map;

class LandmarkLocalizer {
public:
    virtual bool isAligned() = 0;
    virtual bool localize(Map &map, ReRecognition::Result &result) = 0;
    // After a failed localisation: the map should be emptied and the step repeated.
    virtual bool shouldReset(const Map &map) = 0;
    virtual ~LandmarkLocalizer() = default;
};

} // namespace slam

#endif
