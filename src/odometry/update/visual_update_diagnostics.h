#ifndef ORVANTA_ODOMETRY_UPDATE_VISUAL_UPDATE_DIAGNOSTICS_H
#define ORVANTA_ODOMETRY_UPDATE_VISUAL_UPDATE_DIAGNOSTICS_H

// What the visual update did with each track it considered: per-frame and
// cumulative counts of the track outcomes, and an optional per-track record
// of measured and predicted pixels for inspection.

#include "odometry/records/trail_camera_pose.h"
#include "odometry/update/camera_poses.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace odometry {

enum VisualUpdateTrackStatus : std::int32_t {
    TRACK_ACCEPTED = 0,
    TRACK_TOO_SHORT = 1,
    TRACK_PREVIOUSLY_REJECTED = 2,
    TRACK_NO_POINT = 3,
    TRACK_PROJECTION_FAILED = 4,
    TRACK_RMS_GATE = 5,
    TRACK_CHI_SQUARED_GATE = 6,
    TRACK_NONE = 7,
    TRACK_OTHER = 8,
};

class VisualUpdateStatusCounts {
public:
    static constexpr std::int32_t STATUS_COUNT = 9;

    explicit VisualUpdateStatusCounts(bool enabled);

    // Classifies one considered track from the measurement-model status, the
    // projection status and the gate result. Does nothing when disabled.
    void count(std::uint8_t modelStatus, std::int32_t buildStatus, std::int32_t gateStatus, bool gateRan);
    // Counts one track directly under a status (too short, previously rejected).
    void countStatus(std::int32_t status);
    void countConsidered();
    // Books the unclassified tracks of the frame as "other", adds the frame to
    // the cumulative counts and starts a new frame.
    void endFrame();

    bool enabled() const { return on; }
    std::int32_t considered() const { return consideredCount; }
    std::int32_t total() const { return totalCount; }
    const std::map<std::int32_t, std::int32_t> &frameCounts() const { return frame; }
    const std::map<std::int32_t, std::int32_t> &cumulativeCounts() const { return cumulative; }

private:
    bool on;
    std::int32_t consideredCount = 0;
    std::int32_t totalCount = 0;
    std::map<std::int32_t, std::int32_t> frame;
    std::map<std::int32_t, std::int32_t> cumulative;
};

struct VisualUpdateTrackDebug {
    std::int32_t trackId = -1;
    std::int32_t buildStatus = 0;
    std::uint8_t modelStatus = 0;
    std::int32_t selectionCode = 0;
    bool passed = false;
    bool remembered = false;
    // The part of its information a passed track entered with (1: all).
    double share = 1.0;
    // The factor on its noise for its residuals' creep (1: none).
    double driftScale = 1.0;
    // Pixel x, y per trail index (pose number), zero where the track has no
    // observation or the camera cannot project.
    std::vector<double> predictedSameCamera;
    std::vector<double> measuredSameCamera;
    std::vector<double> predictedOtherCameras;
    std::vector<double> measuredOtherCameras;
    std::array<std::int32_t, 2> frameIndices{{-1, -1}};
};

// Fills the four pixel lists of `record` from the normalized predictions `h`
// and measurements `z` (two entries per observation). "Same camera" is the
// camera of the feature's first view. An observation whose frame is missing
// is the internal error "x:243".
void fillTrackDebugPixels(VisualUpdateTrackDebug &record, const std::vector<PoseCameraPair> &observations,
                          const Eigen::Ref<const Eigen::VectorXd> &z, const Eigen::Ref<const Eigen::VectorXd> &h,
                          const CameraFrameList &frames, std::int32_t featureFrameIndex);

} // namespace odometry

#endif
