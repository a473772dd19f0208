#ifndef ORVANTA_SLAM_RECORDS_SLAM_INPUT_H
#define ORVANTA_SLAM_RECORDS_SLAM_INPUT_H

// One key frame handed from the odometry to SLAM: the frame set with its
// tracks and descriptors, the camera motion at the frame, the recent camera
// poses with the uncertainty of each step, an optional lidar cloud and an
// optional external pose. Records are pooled and reused without clearing, so
// the writer resets every list it fills.

#include "slam/records/absolute_pose_sample.h"
#include "slam/records/pose_sample.h"
#include "tracker/descriptors/descriptor_store.h"
#include "tracker/records/feature.h"
#include "util/sensors/point_cloud.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tracker {
class FrameSet;
}

namespace slam {

class Slam {
public:
    struct Input {
        struct PoseTrailEntry {
            // World to the first VIO camera at this pose.
            Eigen::Matrix4d cameraPose = Eigen::Matrix4d::Zero();
            // Given the next older pose: s·I₃ from the orientation
            // uncertainty, then the position covariance in the camera frame.
            // All zero for the oldest entry.
            Eigen::Matrix<double, 3, 6> linkUncertainty = Eigen::Matrix<double, 3, 6>::Zero();
            double time = 0.0;
            int frameNumber = 0;
        };

        struct CameraMotion {
            // Of the first VIO camera, in that camera's frame.
            Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
            Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
        };

        std::shared_ptr<tracker::FrameSet> frameSet;
        // Each feature's depth is the distance from its camera to the
        // track's world position, -1 when the track has none.
        std::vector<tracker::Feature> tracks;
        DescriptorStore descriptors;
        // Per track and view, the index of its key point in `descriptors`.
        std::vector<std::array<std::int64_t, 2>> descriptorSlots;
        int frameNumber = -1;
        bool stationary = false;
        util::PointCloud pointCloud;
        std::optional<PoseSample> externalPoseSample;
        // Newest first; never empty once submitted.
        std::vector<PoseTrailEntry> poseTrail;
        std::optional<AbsolutePoseSample> externalPose;
        bool hasExternalReference = false;
        CameraMotion cameraMotion;
    };
};

} // namespace slam

#endif
