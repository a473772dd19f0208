#ifndef ORVANTA_AFT_WINDOW_OUTPUT_CONVERTER_H
#define ORVANTA_AFT_WINDOW_OUTPUT_CONVERTER_H

// Turns the VIO window's state (the newest key frame, the trail of the
// others, the map points the newest one sees) into the odometry output of
// one step. The output is the odometry's record: the odometry provides the
// converter through the parts table.

#include "aft/window/key_frame_creator.h"
#include "slam/records/map_records.h"
#include "slam/records/slam_aft.h"

#include <Eigen/Core>

#include <functional>
#include <memory>

namespace odometry {
class Output;
struct Parameters;
} // namespace odometry
namespace slam {
class Map;
}

namespace aft {

class OutputConverter {
public:
    // The key-frame creator names map points by their feature tracks.
    using Builder =
        std::function<std::unique_ptr<OutputConverter>(const odometry::Parameters &, const KeyFrameCreator &)>;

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
