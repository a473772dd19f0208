#ifndef ORVANTA_SLAM_OPTIMIZATION_LOOP_CORRECTION_CHECK_H
#define ORVANTA_SLAM_OPTIMIZATION_LOOP_CORRECTION_CHECK_H

// Whether a loop's correction is one the odometry's drift can explain. Each
// key frame the loop moves is compared with the uncertainty the odometry
// links carry from the loop's key frame to it: their position covariances
// add up, and each link's orientation uncertainty turns the rest of the
// path about it. Links without a pose uncertainty (the sliding window's IMU
// and VIO factors: alone they bound no drift, the window's images do) take a
// drift that grows with the distance travelled instead. A wrong match can
// pass every geometric test and still ask the map to move by far more than
// the odometry could have drifted.

#include <Eigen/Core>

#include <functional>

namespace slam {

class Map;
struct KeyFrame;

struct LoopCorrection {
    // The largest movement of a key frame in units of its drift's standard
    // deviation; 0 when no key frame moved or none had a usable drift.
    double largestSigmas = 0.0;
    // That key frame's id and movement in metres (-1 and 0 when none).
    int keyFrameId = -1;
    double metres = 0.0;
};

struct DriftBounds {
    // Added to every standard deviation: the odometry's own covariance does
    // not cover the map's point noise.
    double floorMetres = 0.0;
    // Standard deviation per metre travelled over links without a pose
    // uncertainty; 0 leaves a path with such a link unmeasured.
    double perMetre = 0.0;
};

// `moved(id, position)` gives the optimised position of a key frame of the
// chain from `current` back to `loopKeyFrameId`, or false for one that did
// not take part.
// The links walked are the map's odometry links; without a whole path of
// links with a drift back to the loop's key frame nothing is measured.
LoopCorrection measureLoopCorrection(const Map &map, const KeyFrame &current, int loopKeyFrameId,
                                     const DriftBounds &bounds,
                                     const std::function<bool(int, Eigen::Vector3d &)> &moved);

} // namespace slam

#endif
