#ifndef ORVANTA_ODOMETRY_UPDATE_VISUAL_UPDATE_H
#define ORVANTA_ODOMETRY_UPDATE_VISUAL_UPDATE_H

// Turns the tracked features of one frame set into measurement updates of the
// filter over its trail of camera poses: track by track, in the sampler's
// order, a point is found (a landmark of the state, a SLAM map point or a
// triangulation), projected with its Jacobian, gated and applied (alone or
// stacked), or promoted to a landmark of the state.

#include "odometry/records/pose_trail_tracks.h"
#include "odometry/update/camera_poses.h"
#include "odometry/update/track_sampler.h"
#include "odometry/update/visual_update_diagnostics.h"

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tracker {
struct Feature;
}

namespace odometry {

class EKF;
struct DebugAPI;
struct Parameters;

enum class VisualUpdateTrackKind : std::int32_t {
    NONE = 0,
    TRIANGULATED = 1,
    STATE_LANDMARK = 2,
    SLAM_MAP_POINT = 3,
    GATE_REJECTED = 4,
};

struct VisualUpdateTrack {
    std::int32_t trackId = -1;
    VisualUpdateTrackKind kind = VisualUpdateTrackKind::NONE;
    std::array<float, 2> pixel{{-1.0f, -1.0f}};
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
};

// Filled by `update`, which only increments and appends; the caller resets it.
struct VisualUpdateResult {
    std::int32_t considered = 0;
    std::int32_t accepted = 0;
    std::vector<std::size_t> usedTriangulated;
    std::vector<std::int32_t> rejectedIds;

    // Zero counts and empty lists; the lists keep their storage for the next
    // frame.
    void reset() {
        considered = 0;
        accepted = 0;
        usedTriangulated.clear();
        rejectedIds.clear();
    }
};

// A SLAM map point known to the tracker: its track id (-1 when it is not a
// tracker track), world position and observations (key frame, key point).
struct SlamTrackPoint {
    std::int32_t trackId = -1;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    std::vector<std::pair<std::int64_t, std::int64_t>> observations;
    // The map point's own id in SLAM's map.
    std::int32_t id = 0;
};

// What SLAM hands back to the filter after one of its steps.
struct SlamCorrection {
    struct KeyFrame {
        Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
        std::vector<Eigen::Vector2f> keyPoints; // normalized image coordinates
    };
    bool valid = false;
    std::vector<SlamTrackPoint> points;
    std::vector<KeyFrame> keyFrames;
    // The point-cloud alignment mode may use the key-frame poses.
    bool icpPoseUpdate = false;
};

// (trail pose number, 1-based; key frame index) pairs.
using SlamKeyFrameLinks = std::vector<std::pair<std::int32_t, std::int64_t>>;

// What one frame set offers `VisualUpdate::update`. The lists belong to the
// caller and must outlive the call.
struct VisualUpdateFrameInput {
    VisualUpdateFrameInput(const CameraFrameList &frames, const std::vector<tracker::Feature> &features,
                           const std::vector<std::size_t> &candidates, const std::vector<SlamTrackPoint> &slamPoints,
                           const SlamTrackIndex &slamTrackIndex)
        : frames(frames), features(features), candidates(candidates), slamPoints(slamPoints),
          slamTrackIndex(slamTrackIndex) {}

    const CameraFrameList &frames; // indexed by camera index; entries may be null
    const std::vector<tracker::Feature> &features;
    const std::vector<std::size_t> &candidates; // feature indices of the tracks to try
    // SLAM's points and the map from track id into them; both empty without SLAM.
    const std::vector<SlamTrackPoint> &slamPoints;
    const SlamTrackIndex &slamTrackIndex;
    // False: only state landmarks and SLAM points are used, stacked.
    bool allowTriangulatedTracks = true;
    bool allowNewLandmarks = true;
    // The tracker sees the camera standing still: without parallax, new tracks
    // seen by one camera are left out unless visualUpdateStillTriangulation keeps them.
    bool cameraStill = false;
    // Handed to the track sampler.
    std::optional<double> referenceValue;
};

struct VisualUpdateDebugOutput {
    std::vector<VisualUpdateTrackDebug> tracks;
};

struct VpsSample;

// One usable point of a visual-positioning sample, in processing order.
struct VpsPointDebug {
    std::array<float, 2> measured{{-1.0f, -1.0f}};
    std::array<float, 2> predictedBefore{{-1.0f, -1.0f}};
    std::array<float, 2> predictedAfter{{-1.0f, -1.0f}};
    // 0 applied, 1 projection failed, 2 rejected by the gate, 3 not processed.
    std::int32_t status = 3;
    std::int32_t cameraIndex = -1;
};

enum VpsUpdateResult : std::uint8_t {
    VPS_APPLIED = 0, // also for a sample without points
    VPS_NOTHING_APPLIED = 1,
    VPS_TOO_OLD = 2,
    VPS_NO_FRAME = 3,
};

class VisualUpdate {
public:
    virtual ~VisualUpdate();
    virtual void connectDebugAPI(DebugAPI *debugApi) = 0;
    // Applies the sample's matches (camera rays to known world points) to
    // the trail pose nearest in time. A VpsUpdateResult.
    virtual std::uint8_t vpsUpdate(EKF &ekf, const PoseTrailTracks &trackStore, const CameraFrameList &frames,
                                   const VpsSample &sample, std::vector<VpsPointDebug> *debugOutput) = 0;
    // Fails with "No frames to compute visual scaling factor." when no frame
    // is present. `usedTracks` is cleared first; `result` only grows.
    virtual void update(EKF &ekf, PoseTrailTracks &trackStore, const VisualUpdateFrameInput &input,
                        std::vector<VisualUpdateTrack> &usedTracks, VisualUpdateResult &result,
                        VisualUpdateDebugOutput *debugOutput) = 0;

    // Feeds a SLAM correction back into the filter as map-point updates,
    // state landmarks or key-frame pose updates, by the SLAM feedback mode.
    virtual void slamUpdate(EKF &ekf, PoseTrailTracks &trackStore, const CameraFrameList &frames,
                            const SlamCorrection &correction, const SlamKeyFrameLinks &links) = 0;

    // Keeps a reference to `parameters`, which must outlive the object.
    static std::unique_ptr<VisualUpdate> build(const Parameters &parameters);
};

} // namespace odometry

#endif
