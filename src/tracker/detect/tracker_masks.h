#ifndef ORVANTA_TRACKER_DETECT_TRACKER_MASKS_H
#define ORVANTA_TRACKER_DETECT_TRACKER_MASKS_H

// Fixed image regions excluded from tracking. The configuration gives
// rectangles as fractions of the image size; on first use they become pixel
// rectangles per VIO frame, and feature views inside them get status 9.

#include "tracker/records/feature.h"
#include "tracker/records/mask_rect.h"

#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

// The rectangles for these VIO frames (null where a frame is missing, which
// gets a warning and no rectangles). The text form, "l,t,r,b,..." for every
// camera or "..._..." with one list per VIO frame, takes precedence over the
// numeric list. Throws std::invalid_argument / std::out_of_range for a piece
// of text that is not a number.
std::vector<MaskRect> buildTrackerMasks(const std::vector<const Frame *> &vioFrames,
                                        const odometry::Parameters &parameters);

// Builds the rectangles on the first call, then marks the views inside them.
// A second view of a stereo feature that is masked alone is marked alone
// while single-view features are kept; otherwise both views are marked.
void applyTrackerMasks(const std::vector<const Frame *> &vioFrames, std::vector<Feature> &features, TrackerMasks &masks,
                       const odometry::Parameters &parameters);

} // namespace tracker

#endif
