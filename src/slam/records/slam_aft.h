#ifndef ORVANTA_SLAM_RECORDS_SLAM_AFT_H
#define ORVANTA_SLAM_RECORDS_SLAM_AFT_H

// The sliding-window estimator as the odometry's sliding-window session
// drives it: every synchronised sample goes in through `addSample`, and a
// sample that carries a frame set is followed by `processFrame` with the
// frame part, which hands back the step's result in the window's own terms;
// the session turns that into its output. The implementation lives with the
// sliding-window back end (src/aft/window).
//
// Both calls come from the odometry's processing thread (the sample
// synchroniser's worker, or the thread that adds IMU samples), in sample
// order, under the odometry control's lock; the session builds the estimator
// at its first sample. With SLAM, the SLAM side's step runs inside
// `processFrame` or on the channel's own worker. Failures throw
// "Orvanta error: …" out of the session's step.

#include "slam/records/frame_input.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <limits>

namespace slam {

class Map;
struct KeyFrame;

class SlamAft {
public:
    // One synchronised IMU sample. The sliding-window session fills it from
    // the synchroniser's sample (src/odometry/windowsession); the estimator keeps a
    // copy until the next one, and its key-frame creator pre-integrates the
    // readings and places key frames with it.
    struct Sample {
        // The sample's time on the IMU clock, seconds (the session's time base).
        double time = 0.0;
        // The synchronised sample carries a frame set: the sample may begin a
        // key frame, which the following `processFrame` completes.
        bool hasFrame = false;
        // Its frame set's capture time on the IMU clock, seconds, which may lie
        // up to half a sample period off the sample's own; the pre-integration
        // runs up to it. NaN (or without a frame set): the sample's time.
        double frameTime = std::numeric_limits<double>::quiet_NaN();
        // Angular rate, rad/s, in IMU coordinates, as read (the estimator
        // takes its configured fixed offset off it).
        Eigen::Vector3f gyroscope = Eigen::Vector3f::Zero();
        // Specific force, m/s², in IMU coordinates, as read (less the
        // configured fixed offset likewise); also levels a window that starts
        // standing and, with the rate, the output's motion.
        Eigen::Vector3f accelerometer = Eigen::Vector3f::Zero();
        // The session's reference pose of the IMU in the world, IMU to world:
        // the initial pose given to the session (identity without one), then
        // the last output pose while tracking. It places the first key frame.
        // Position in metres in the odometry's world.
        Eigen::Vector3d referencePosition = Eigen::Vector3d::Zero();
        // Rotation IMU to world (unit quaternion).
        Eigen::Quaternionf referenceOrientation = Eigen::Quaternionf::Identity();
    };

    // What a frame step leaves for the output. It points into the estimator
    // and holds until its next call.
    struct FrameResult {
        // The VIO map and its newest key frame.
        const Map *map = nullptr;
        const KeyFrame *newest = nullptr;
        // The step's sample, less the configured fixed offsets.
        Sample sample;
        // The window has been optimised (with SLAM: and the updates went out).
        bool tracking = false;
        // The step failed; the newest key frame still gives the pose.
        bool failed = false;
    };

    // Ends the SLAM side with the window; without SLAM, writes the online
    // calibration's result when one is asked for. Reports failures as error
    // lines, never throws.
    virtual ~SlamAft() = default;
    // After `addSample` of a sample with a frame set: completes its key frame,
    // runs the step and fills the result. False when no key frame is pending
    // (no step ran; the result is cleared). A step that fails still fills
    // the result, marked failed. `frame` (the tracker's result for the
    // sample's frame set, filled by the session) is read during the call;
    // the frame set is shared.
    virtual bool processFrame(const FrameInput &frame, FrameResult &result) = 0;
    // The key frame the sample began, whose map pose the tracker's flow
    // prediction may use; it holds until the frame step. Null for a sample
    // without a frame set, and for one before the pre-integration has data.
    virtual const KeyFrame *addSample(const Sample &sample) = 0;
    // The feature track a map point of the VIO map was made from; 0 or less
    // when it was made otherwise.
    virtual int trackIdOfMapPoint(int mapPointId) const = 0;
};

} // namespace slam

#endif
