#ifndef ORVANTA_ODOMETRY_INIT_EKF_INIT_H
#define ORVANTA_ODOMETRY_INIT_EKF_INIT_H

// Steadies the filter during its first frames with a stereo camera. At one
// frame (the reference) it places the stereo-triangulated tracks in the world
// with the filter's camera pose; on the following frames it finds the camera
// pose against these fixed points and feeds it to the filter as tight
// position and orientation measurements of the current pose, until it has
// done so half a trail length of times, or gives up after a run of frames
// without a pose of its own (the back end's visual update waits for it).

#include "tracker/frame/frame_set.h"
#include "tracker/records/feature.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace tracker {
class Camera;
}

namespace odometry {

class EKF;
class PoseTrailTracks;
struct DebugAPI;
struct Parameters;

class EkfInit {
public:
    // What process() needs of the frame set.
    struct FrameInput {
        int frameNumber = -1;
        Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity(); // the first VIO frame's
        bool hasOverlappingFrames = false; // a pair of frames with overlapping images
    };
    // From the frame set and its VIO frames (the first must be present).
    static FrameInput frameInput(const tracker::FrameSet &frameSet, const tracker::FrameSet::FrameList &vioFrames);

    // None when the stereo filter initialisation is switched off; fails when
    // stereo processing is off.
    static std::unique_ptr<EkfInit> build(const Parameters &parameters);
    virtual ~EkfInit();

    virtual void connectDebugAPI(DebugAPI *api) = 0;
    virtual bool isDone() const = 0;
    // True when it updated the filter, and on the first call when it disables
    // itself (no overlapping frames).
    virtual bool process(EKF &ekf, const PoseTrailTracks &tracks, const tracker::Camera &camera,
                         const std::vector<tracker::Feature> &features, const FrameInput &frame) = 0;
};

} // namespace odometry

#endif
