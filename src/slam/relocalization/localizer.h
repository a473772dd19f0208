#ifndef ORVANTA_SLAM_RELOCALIZATION_LOCALIZER_H
#define ORVANTA_SLAM_RELOCALIZATION_LOCALIZER_H

// Places the map's pending key frame in the map when tracking cannot: after
// a map load or when tracking was lost.

#include "slam/relocalization/re_recognition.h"

#include <opencv2/core.hpp>

namespace slam {

class Map;
struct Camera;

class Localizer {
public:
    virtual ~Localizer();
    // True when the pending key frame was placed; it is left untouched
    // otherwise.
    virtual bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) = 0;
    virtual cv::Mat debugImage(const cv::Mat &image) const = 0;
};

} // namespace slam

#endif
