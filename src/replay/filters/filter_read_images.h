#ifndef ORVANTA_REPLAY_FILTERS_FILTER_READ_IMAGES_H
#define ORVANTA_REPLAY_FILTERS_FILTER_READ_IMAGES_H

// The input stage that attaches each camera's decoded image to frames
// samples.

#include "replay/reader/input.h"
#include "replay/video/replay_video_inputs.h"

#include <memory>
#include <vector>

namespace odometry {

// `cameras` lists the cameras with a frame source, in order; when it is empty
// at the first frames sample every frame entry becomes a camera. Camera i's
// images are turned clockwise by `rotations`[i] quarter turns when that is
// above 0. With `preTrackedFeatures` frames keep their entries when a video
// has ended (the image is then empty) and missing bitmaps stay empty. Without
// `decodeImages` no image is decoded: the listed cameras' frames only get
// their sizes, and an empty list stays empty.
std::shared_ptr<InputFilter> createFilterReadImages(std::shared_ptr<InputFilter> upstream, std::vector<int> cameras,
                                                    std::unique_ptr<ReplayVideoInputs> videoInputs,
                                                    std::vector<int> rotations = {}, bool preTrackedFeatures = false,
                                                    bool decodeImages = true);

} // namespace odometry

#endif
