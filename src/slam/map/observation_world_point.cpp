// Where an observation's depth puts its map point.

#include "slam/map/map.h"

#include "util/base/error.h"

namespace slam {
namespace {

constexpr int OBSERVATION_WITHOUT_MEASUREMENT = 16;

} // namespace

bool Observation::worldPointFromDepth(const util::SE3d &keyFramePose, const Map &map, double position[3]) const {
    // Exactly 0 is a depth too: the camera centre.
    if (depth < 0) return false;
    ORVANTA_ASSERT(!measurements.empty(), OBSERVATION_WITHOUT_MEASUREMENT);
    const Measurement &reference = measurements.front();
    const Camera &camera = map.camera(reference.cameraId);
    Eigen::Vector3d ray;
    if (!camera.model || !camera.model->undistortedPixelToRay(Eigen::Vector2f(reference.x, reference.y), ray))
        return false;
    const Eigen::Vector3d inCamera = static_cast<double>(depth) * ray;
    const Eigen::Vector3d inMap = keyFramePose * (camera.pose.inverse() * inCamera);
    for (int i = 0; i < 3; ++i) position[i] = inMap[i];
    return true;
}

} // namespace slam
