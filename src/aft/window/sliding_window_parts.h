#ifndef ORVANTA_AFT_WINDOW_SLIDING_WINDOW_PARTS_H
#define ORVANTA_AFT_WINDOW_SLIDING_WINDOW_PARTS_H

// How the sliding-window back end builds its components. The odometry
// control fills the table with what this build has; an empty entry is a
// missing part, refused when the back end is built with settings that need
// it ("Orvanta error: The <role> is not available in this build.").

#include "aft/window/absolute_pose_alignment.h"
#include "aft/window/slam_back_end.h"
#include "aft/window/vio_map_culling.h"
#include "aft/window/window_key_frame_creator.h"

namespace aft {

struct SlidingWindowParts {
    KeyFrameCreator::Builder buildKeyFrameCreator;
    // Needed only with absolute pose priors.
    AbsolutePoseAligner::Builder buildAbsolutePoseAligner;
    AbsolutePoseSampleAdder addAbsolutePoseSample;
    // Needed only with SLAM.
    SlamBackEnd::Builder buildSlamBackEnd;
    VioMapCulling::Builder buildVioMapCulling;
};

// The roles named in the refusal of a missing part.
namespace partName {
constexpr const char *KEY_FRAME_CREATOR = "sliding-window key-frame creator";
constexpr const char *ABSOLUTE_POSE_ALIGNER = "absolute-pose aligner";
constexpr const char *ABSOLUTE_POSE_SAMPLES = "absolute-pose sample attachment";
constexpr const char *SLAM_BACK_END = "sliding-window SLAM back end";
constexpr const char *VIO_MAP_CULLING = "VIO map culling";
} // namespace partName

} // namespace aft

#endif
