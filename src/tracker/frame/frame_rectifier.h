#ifndef ORVANTA_TRACKER_FRAME_FRAME_RECTIFIER_H
#define ORVANTA_TRACKER_FRAME_FRAME_RECTIFIER_H

// Appends undistorted (or, for a stereo pair, rectified) copies of a frame
// set's first image frames to every set, flagged as copies of their sources,
// so that the layout tracks the copies instead of the raw frames. Which frames
// are copied and where the copies go is fixed by the first set.

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class FrameSet;

class FrameRectifier {
public:
    // The frames of the first set must have their cameras. The parameters
    // must outlive the rectifier.
    static std::unique_ptr<FrameRectifier> create(const FrameSet &firstSet,
                                                  const std::vector<std::size_t> &frameToCameraInd,
                                                  const std::vector<Eigen::Matrix4d> &imuToCamera,
                                                  const odometry::Parameters &parameters);
    virtual ~FrameRectifier();
    virtual void rectify(FrameSet &set) = 0;
};

} // namespace tracker

#endif
