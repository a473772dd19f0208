#ifndef ORVANTA_SLAM_RELOCALIZATION_SINGLE_SHOT_LOCALIZER_H
#define ORVANTA_SLAM_RELOCALIZATION_SINGLE_SHOT_LOCALIZER_H

// Relocalises the pending key frame against the whole map in one attempt:
// re-recognition matches it with every map point; on acceptance the key
// frame moves to the found pose and takes along the points only it sees.

#include "slam/relocalization/localizer.h"

#include <memory>

namespace slam {

class ReRecognition;

class SingleShotLocalizer {
public:
    // The re-recognition object is not owned and must outlive the localiser.
    static std::unique_ptr<Localizer> build(ReRecognition &reRecognition);
};

} // namespace slam

#endif
