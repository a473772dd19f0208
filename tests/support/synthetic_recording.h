#ifndef ORVANTA_TESTS_SUPPORT_SYNTHETIC_RECORDING_H
#define ORVANTA_TESTS_SUPPORT_SYNTHETIC_RECORDING_H

// Reads a recording folder that tools/synthetic/generate.py wrote with
// `--video png --groundtruth-lines` (and optionally `--depth`) into tracker
// frame sets with the exact pose of every frame, for tests that need real
// images of a scene whose geometry is known.
//
// Frame sets hold the PNG images of every camera, the cameras read through the
// engine's calibration reader and, with depth, a depth frame on the first
// camera's frame (`FrameSet::depthSourceFrame`), whose `getDistance` gives the
// distance from the camera to the wall seen at a pixel.

#include "calibration/camera_calibration.h"
#include "slam/records/slam_input.h"
#include "tracker/camera/camera.h"
#include "tracker/descriptors/descriptors.h"
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/frame/frame_set.h"
#include "tracker/records/feature.h"

#include <Eigen/Core>

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace test {

struct SyntheticFrame {
    std::shared_ptr<tracker::FrameSet> frameSet;
    // World to camera i, in calibration order, at the frame's capture time.
    std::vector<Eigen::Matrix4d> worldToCamera;
    Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
    // The frames line of data.jsonl: recorded time (capture time plus the
    // rig's time shift) and number, which also names the PNG files.
    double time = 0.0;
    int number = -1;
};

struct SyntheticRecording {
    SyntheticRecording();
    ~SyntheticRecording();
    SyntheticRecording(SyntheticRecording &&) noexcept;
    SyntheticRecording &operator=(SyntheticRecording &&) noexcept;

    // Read by the depth frames, which must not outlive it (hence first).
    std::unique_ptr<odometry::Parameters> parameters;
    calibration::CalibrationFile calibration;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<SyntheticFrame> frames;
    // The frame sets carry depth frames.
    bool hasDepth = false;
    // Metres per unit of the depth images.
    static constexpr double depthScale = 0.001;
    // Shared by every frame set.
    std::shared_ptr<tracker::FrameSetConfig> layout;
};

struct SyntheticRecordingOptions {
    // Attach depth frames when the folder has depth images.
    bool depth = true;
    // Read every n-th frame, at most `maxFrames` of them.
    std::size_t frameStep = 1;
    std::size_t maxFrames = std::numeric_limits<std::size_t>::max();
};

// Fails with "Orvanta error: ..." when the folder lacks a file or a line does
// not read.
SyntheticRecording readSyntheticRecording(const std::string &folder, const SyntheticRecordingOptions &options = {});

// The folder of a recording that the test run generates once, before the
// programs that need it (the SyntheticRecordings fixtures of
// tests/CMakeLists.txt); the environment variable
// ORVANTA_SYNTHETIC_RECORDINGS_DIR replaces the build's folder. Fails with the
// way to make the recording when it is missing.
std::string generatedRecordingFolder(const std::string &name);

// The stereo walk with depth: 1.5 s of a walk through the room at 30 frames a
// second, 640 x 400, stereo 8 cm apart, first camera's depth.
constexpr const char *STEREO_WALK_WITH_DEPTH = "stereo-walk-depth";

// Ground-truth pose trail as the odometry hands it to SLAM at frame `index`:
// newest first, at most `length` entries of the first camera's world-to-camera
// pose. Every entry but the oldest carries the link weights
// (orientationWeight · I₃, positionVariance · I₃).
std::vector<slam::Slam::Input::PoseTrailEntry> groundTruthPoseTrail(const SyntheticRecording &recording,
                                                                    std::size_t index, std::size_t length,
                                                                    double orientationWeight = 1e-6,
                                                                    double positionVariance = 1e-6);

// The first camera's angular velocity and velocity at frame `index`, in that
// camera's frame, from the poses of the neighbouring frames (central
// differences; one-sided at the ends). Needs two frames.
slam::Slam::Input::CameraMotion groundTruthCameraMotion(const SyntheticRecording &recording, std::size_t index);

// Key points of one image of a recording with the world points they show.
struct GroundTruthKeyPoints {
    slam::KeyPointsWithDescriptors keyPoints;
    // Per key point, the point of the wall seen at it; NaN where the depth
    // image has none or two walls meet.
    std::vector<Eigen::Vector3d> worldPoints;
};

// What `detector` finds in the first camera's image of frame `index`, placed
// in the world through the frame's depth (interpolated between the four
// nearest pixel centres) and ground-truth pose. Needs a recording read with
// depth.
GroundTruthKeyPoints groundTruthKeyPoints(const SyntheticRecording &recording, std::size_t index,
                                          slam::Descriptors::Detector &detector);

// The tracks a tracker with perfect flow would report at frame `index` for
// fixed world points (the scene is the inside of a box, so nothing is hidden):
// one feature per point in front of the first camera and inside its image,
// with the pixel in each camera that sees it (view 1: the second camera, when
// it does), the distance from the first camera as depth, the frame's number,
// and no key points. A point keeps its track while the read frames see it
// without a break; the track id is start frame · point count + point index, so
// a point seen again after a break comes back on a new track. `trackLength`
// counts the frames since the track started, this one included.
std::vector<tracker::Feature> groundTruthTracks(const SyntheticRecording &recording, std::size_t index,
                                                const std::vector<Eigen::Vector3d> &worldPoints);

} // namespace test

#endif
