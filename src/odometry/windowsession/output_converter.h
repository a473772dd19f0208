#ifndef ORVANTA_ODOMETRY_WINDOWSESSION_OUTPUT_CONVERTER_H
#define ORVANTA_ODOMETRY_WINDOWSESSION_OUTPUT_CONVERTER_H

// Turns the VIO window's state (the newest key frame, the trail of the
// others, the map points the newest one sees) into the odometry output of
// one step. The sliding-window session owns one beside its estimator and
// calls it with each frame step's result.

#include "odometry/records/output.h"
#include "slam/records/map_records.h"
#include "slam/records/slam_aft.h"

#include <Eigen/Core>

namespace slam {
class Map;
}

namespace aft {

class OutputConverter {
public:
    virtual ~OutputConverter() = default;
    // Back to a fresh output for this step.
    virtual void reset(odometry::Output &output) = 0;
    // `tracking`: the window has been optimised; `failed`: the step failed.
    // `imu` is the step's sample.
    virtual void convert(const slam::Map &vioMap, const slam::KeyFrame &newest, const slam::SlamAft::Sample &imu,
                         bool tracking, bool failed, odometry::Output &output) = 0;
    // The key frame's map pose in the odometry's convention: position, and
    // the scalar-first world-to-IMU orientation.
    virtual void keyFramePose(const slam::KeyFrame &keyFrame, Eigen::Vector3d &position,
                              Eigen::Vector4d &orientation) const = 0;
};

} // namespace aft

#endif
