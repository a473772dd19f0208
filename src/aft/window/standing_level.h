#ifndef ORVANTA_AFT_WINDOW_STANDING_LEVEL_H
#define ORVANTA_AFT_WINDOW_STANDING_LEVEL_H

// The tilt of a window that starts standing still. The first key frame can
// only take its tilt from the one accelerometer sample at hand, which a
// consumer IMU's noise tilts by several degrees; while the device keeps
// standing, every further sample sharpens the mean specific force, and the
// whole window is turned so that its up axis follows that mean.

#include <Eigen/Core>

#include <memory>

namespace slam {
class Map;
}

namespace aft {

class StandingLevel {
public:
    virtual ~StandingLevel() = default;

    // Every IMU sample, with the fixed offsets removed.
    virtual void addSample(const Eigen::Vector3f &specificForce) = 0;

    // After each completed key frame, with the frame's stillness as the
    // tracker reports it. While the session has stood still so far, turns
    // the window (poses, the poses the gravity prior refers to, velocities,
    // map points) about its oldest key frame so that the oldest key frame's
    // up axis is the mean specific force less the window's accelerometer
    // bias. The samples count once the tracker calls the camera still (it
    // needs a few frames to); the first moving frame after that ends the
    // levelling for good, as do a tracker that does not call the camera
    // still within the first frames and a window that holds a marginal prior
    // (its linearisation cannot turn). True when the window turned.
    virtual bool level(slam::Map &map, bool stationary) = 0;

    static std::unique_ptr<StandingLevel> build();
};

// The world-frame turn about a horizontal axis that takes the body's up axis
// under `bodyToWorld` onto the direction of the specific force: applied on
// the left of the pose, it tilts the body without changing its heading. The
// identity for a force that is zero or not finite.
Eigen::Matrix3d levellingTurn(const Eigen::Matrix3d &bodyToWorld, const Eigen::Vector3d &specificForce);

} // namespace aft

#endif
