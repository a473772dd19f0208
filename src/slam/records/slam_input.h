#ifndef ORVANTA_SLAM_RECORDS_SLAM_INPUT_H
#define ORVANTA_SLAM_RECORDS_SLAM_INPUT_H

// SLAM as the odometry sees it: one input per key-frame candidate goes in
// through `process`, and its result comes back later through the returned
// asynchronous result. An input holds the frame set with its tracks and
// descriptors, the camera motion at the frame, the recent camera poses with
// the uncertainty of each step, an optional lidar cloud and an optional
// external pose. Records are pooled and reused without clearing, so the
// writer resets every list it fills.
//
// The filter back end's SLAM handler (src/odometry/slambridge) fills and submits
// the inputs and reads the results, on the odometry's processing thread; the
// asynchronous SLAM (src/slam/pipeline) runs each step on its worker thread
// or inline. Frame numbers are the frame sets' running indices; times are
// seconds on the IMU clock.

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
    // The frame part first, then what the filter adds. The frame part is
    // taken when the frame set becomes a key-frame candidate (its external
    // pose sample is always empty here); the trail, lidar cloud and external
    // pose when the chosen candidate is submitted, slam.delayFrames later.
    struct Input : FrameInput {
        // One pose of the filter's trail, filled by the SLAM handler; SLAM's
        // key-frame creator places the key frame and weighs its odometry link
        // with it.
        struct PoseTrailEntry {
            // World to the first VIO camera at this pose (odometry world, metres).
            Eigen::Matrix4d cameraPose = Eigen::Matrix4d::Zero();
            // Given the next older pose: s·I₃ from the orientation
            // uncertainty, then the position covariance in the camera frame.
            // All zero for the oldest entry.
            Eigen::Matrix<double, 3, 6> linkUncertainty = Eigen::Matrix<double, 3, 6>::Zero();
            double time = 0.0; // the pose's filter time, seconds on the IMU clock
            int frameNumber = 0; // the running index of the frame set the pose belongs to
        };

        // Filled by the SLAM handler; read by SLAM's key-frame creator for the
        // rolling-shutter correction and by the handler's candidate score.
        struct CameraMotion {
            // Of the first VIO camera, in that camera's frame (rad/s, m/s),
            // from the filter's state at the candidate frame set.
            Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
            Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
        };

        // Newest first, from the input's own frame set (never a newer one, even
        // when slam.delayFrames is 0 and a candidate window picked an older
        // frame set); never empty once submitted. The first entry places the
        // new key frame, the rest link it to the previous one.
        std::vector<PoseTrailEntry> poseTrail;
        // The external pose sample at the input's time, from the filter's
        // external pose state; a prior of the key frame with
        // slam.useAbsolutePosePrior. Empty without external poses.
        std::optional<AbsolutePoseSample> externalPose;
        // The odometry is aligned to external poses: SLAM then closes no
        // loops, leaves its map-to-odometry correction alone and lets the
        // first key frame move in the adjustment. Set with the frame part.
        bool hasExternalReference = false;
        // Moves points over the rolling-shutter readout of the key frame.
        // Set with the frame part.
        CameraMotion cameraMotion;
    };

    // What one SLAM step hands back to the odometry, filled by the SLAM
    // pipeline's step on the SLAM thread. Pooled: the step clears it first.
    // The SLAM handler reads it on the odometry's thread and moves its poses
    // and points into the odometry's world.
    struct Result {
        struct MapPoint {
            // Where the point is seen: an entry of `poses` and an entry of
            // that pose's `observations`.
            struct Observation {
                std::uint64_t poseIndex = 0; // an entry of `poses`
                std::int32_t observationIndex = 0; // an entry of that pose's `observations`
            };
            std::int32_t id = 0; // the SLAM map's point id
            // The VIO track the point came from, -1 when none.
            std::int32_t trackId = -1;
            // SLAM map coordinates, metres (the handler moves them into the
            // odometry's world).
            Eigen::Vector3d position = Eigen::Vector3d::Zero();
            // Its views in the reported poses, newest pose first; empty when
            // the key frame was not committed.
            std::vector<Observation> observations;
        };
        struct Pose {
            struct Observation {
                std::uint64_t mapPointIndex = 0; // an entry of `mapPoints`
                // Normalised image coordinates in the observation's first camera view.
                float x = 0.0f;
                float y = 0.0f;
            };
            double time = 0.0; // the key frame's time, seconds on the IMU clock
            std::int32_t frameNumber = 0; // the key frame's input's frame number
            // The inverse of the key frame's camera-to-world pose (SLAM map
            // to the first VIO camera, metres).
            Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
            // The reported map points this key frame sees, in `mapPoints` order.
            std::vector<Observation> observations;
        };

        // The pipeline is localised in its map after this step.
        bool status = false;
        // The step's map optimisation failed numerically.
        bool numericalError = false;
        // The new key frame's points seen more than once or tracked by the
        // VIO (with slam.outputAllMapPoints every point of the map).
        std::vector<MapPoint> mapPoints;
        // Newest first: the input's key frame, then up to four before it.
        // A key frame not committed (or whose relocalisation waits for
        // confirmation) is reported alone, where the odometry had it.
        std::vector<Pose> poses;
        // The latest mesh of dense reconstruction, null when there is none.
        std::shared_ptr<const reconstruction::Mesh> mesh;
        // The odometry link into the new key frame came from point-cloud registration.
        bool icpRefined = false;
    };

    // The promise of one input's result and its future. Pooled: every hand-out
    // re-arms it, so a future taken before belongs to the previous holder.
    struct AsyncResult {
        // Kept by SLAM: fulfilled with the result when the step ends, failed
        // with the step's exception, or with "SLAM was shut down before this
        // input was processed." when SLAM goes first.
        std::promise<std::shared_ptr<Result>> promise;
        // The caller's: `get` on the odometry thread gives the result or
        // rethrows the failure there.
        std::future<std::shared_ptr<Result>> future;

        // A fresh promise and its future; an old promise never fulfilled breaks
        // the future it had handed out.
        void rearm() {
            promise = std::promise<std::shared_ptr<Result>>();
            future = promise.get_future();
        }
    };

    // Stops the worker: inputs not yet stepped fail their futures (see
    // AsyncResult); a pipeline already built finishes and saves its map.
    virtual ~Slam() = default;
    // The future of the returned record yields this input's result, or the
    // failure of its step. Called from one thread, in frame order; SLAM
    // shares the input until the step ends, so the caller changes it no
    // more. The first input also sets up the pipeline (its cameras). Throws
    // for a null input and, once SLAM stopped after an error, with "SLAM
    // stopped after an error: …"; inline, the step's own failure.
    virtual std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) = 0;
    // Null for none. The pipeline takes the publisher set when the first
    // input arrives; later ones are not used.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

} // namespace slam

#endif
