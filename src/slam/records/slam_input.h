#ifndef ORVANTA_SLAM_RECORDS_SLAM_INPUT_H
#define ORVANTA_SLAM_RECORDS_SLAM_INPUT_H

// SLAM as the odometry sees it: one input per key-frame candidate goes in
// through `process`, and its result comes back later through the returned
// asynchronous result. An input holds the frame set with its tracks and
// descriptors, the camera motion at the frame, the recent camera poses with
// the uncertainty of each step, an optional lidar cloud and an optional
// external pose. Records are pooled and reused without clearing, so the
// writer resets every list it fills.

#include "slam/records/absolute_pose_sample.h"
#include "slam/records/frame_input.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace reconstruction {
struct Mesh;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;

class Slam {
public:
    // The frame part first, then what the filter adds.
    struct Input : FrameInput {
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

        // Newest first; never empty once submitted.
        std::vector<PoseTrailEntry> poseTrail;
        std::optional<AbsolutePoseSample> externalPose;
        bool hasExternalReference = false;
        CameraMotion cameraMotion;
    };

    // What one SLAM step hands back to the odometry.
    struct Result {
        struct MapPoint {
            struct Observation {
                std::uint64_t poseIndex = 0;
                std::int32_t observationIndex = 0;
            };
            std::int32_t id = 0;
            // The VIO track the point came from, -1 when none.
            std::int32_t trackId = -1;
            // World frame, metres.
            Eigen::Vector3d position = Eigen::Vector3d::Zero();
            std::vector<Observation> observations;
        };
        struct Pose {
            struct Observation {
                std::uint64_t mapPointIndex = 0;
                // Normalised image coordinates in the observation's first camera view.
                float x = 0.0f;
                float y = 0.0f;
            };
            double time = 0.0;
            std::int32_t frameNumber = 0;
            // The inverse of the key frame's camera-to-world pose.
            Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
            std::vector<Observation> observations;
        };

        // The pipeline is localised in its map after this step.
        bool status = false;
        // The step's map optimisation failed numerically.
        bool numericalError = false;
        std::vector<MapPoint> mapPoints;
        // Newest first.
        std::vector<Pose> poses;
        // The latest mesh of dense reconstruction, null when there is none.
        std::shared_ptr<const reconstruction::Mesh> mesh;
        // The odometry link into the new key frame came from point-cloud registration.
        bool icpRefined = false;
    };

    // The promise of one input's result and its future. Pooled: every hand-out
    // re-arms it, so a future taken before belongs to the previous holder.
    struct AsyncResult {
        std::promise<std::shared_ptr<Result>> promise;
        std::future<std::shared_ptr<Result>> future;

        // A fresh promise and its future; an old promise never fulfilled breaks
        // the future it had handed out.
        void rearm() {
            promise = std::promise<std::shared_ptr<Result>>();
            future = promise.get_future();
        }
    };

    virtual ~Slam() = default;
    // The future of the returned record yields this input's result, or the
    // failure of its step.
    virtual std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) = 0;
    // Null for none. The pipeline takes the publisher set when the first
    // input arrives; later ones are not used.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

} // namespace slam

#endif
