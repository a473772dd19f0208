#ifndef ORVANTA_REPLAY_FILTERS_IMAGE_FEATURE_FILTERS_H
#define ORVANTA_REPLAY_FILTERS_IMAGE_FEATURE_FILTERS_H

// Input stages that work on the decoded camera images: brightness matching
// over time or across a stereo pair, and ORB key-point detection.

#include "replay/reader/input.h"

#include <memory>

namespace odometry {

struct Parameters;

enum class IntensityMatching {
    // Camera 0's image is pulled towards the previous matched camera-0 image
    // by the weight.
    TEMPORAL = 0,
    // The second image of a two-image sample is matched fully to the first.
    STEREO = 1,
};

// Images it matches become 8-bit grey, and their frame entries say so.
std::shared_ptr<InputFilter> createFilterMatchIntensities(std::shared_ptr<InputFilter> upstream, IntensityMatching mode,
                                                          double weight);

// Fills every frame entry's ORB features from its image, with the SLAM
// descriptor kind and key-point count of `parameters` (copied).
std::shared_ptr<InputFilter> createFilterOrbDetector(std::shared_ptr<InputFilter> upstream,
                                                     const Parameters &parameters);

} // namespace odometry

#endif
