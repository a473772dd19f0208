#ifndef ORVANTA_ODOMETRY_TRACKER_CONTROL_POSE_TRAIL_MATCH_H
#define ORVANTA_ODOMETRY_TRACKER_CONTROL_POSE_TRAIL_MATCH_H

// How far the pose trail has bent since its frames were the newest: each
// frame's pose from the time it was newest is kept and, once the trail has
// moved on, compared segment by segment with the frame's current pose, after
// aligning the two trails at their newest common frame (yaw only).

#include "odometry/records/output.h"
#include "odometry/tracker_control/tracking_quality_settings.h"

#include <Eigen/Core>

#include <vector>

namespace odometry {

class PoseTrailMatch {
public:
    struct Result {
        // An error was computed this time.
        bool judged = false;
        // Largest segment mismatch over the trail's path length.
        double error = 0.0;
        // The newest segment jumped: the kept history was dropped.
        bool cleared = false;
    };

    // `trail` newest first.
    Result add(const Output::PoseTrail &trail, double dt, const TrackingQualitySettings &settings);
    void clear();

private:
    struct KeptPose {
        int frameNumber = 0;
        Eigen::Vector3d position;
        Eigen::Vector4d orientation;
    };
    struct Match {
        Eigen::Vector3d newPosition;
        Eigen::Vector3d previousPosition;
        Eigen::Vector4d newOrientation;
        Eigen::Vector4d previousOrientation;
    };

    // Ascending frame numbers.
    std::vector<KeptPose> previous;
    std::vector<KeptPose> building;
    std::vector<Match> matched;
};

} // namespace odometry

#endif
