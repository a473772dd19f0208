#ifndef ORVANTA_REPLAY_FILTERS_POSE_OFFSET_FILTER_H
#define ORVANTA_REPLAY_FILTERS_POSE_OFFSET_FILTER_H

// An input stage that offsets GNSS positions and orientations, and turns
// them and external velocities about the vertical, to rehearse calibration
// errors on a recording.

#include "replay/reader/input.h"

#include <memory>
#include <string>

namespace odometry {

// Text: groups joined by ":": "gnss-pos,east,north,up" (metres; "10%" is that
// share of the first fix's altitude), "gnss-ori,w,x,y,z" (a world rotation
// applied to orientations), "gnss-heading,degrees" (a turn about up).
// Malformed groups are skipped with a warning.
std::shared_ptr<InputFilter> createFilterPoseOffset(std::shared_ptr<InputFilter> upstream, const std::string &text);

} // namespace odometry

#endif
