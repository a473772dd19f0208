#ifndef ORVANTA_TRACKER_RANSAC_TRACK_RANSAC_H
#define ORVANTA_TRACKER_RANSAC_TRACK_RANSAC_H

// Outlier rejection of new feature tracks: after each tracking step, checks
// that the tracks moved from the previous frame set to the current one agree
// with one rigid camera motion and marks those that do not with status 4
// (tracker::Feature::OUTLIER). Stereo tracks of overlapping camera pairs are
// checked together first; the remaining tracks of each camera then go through
// a two-view check (pure rotation, else relative pose).

#include "tracker/records/feature.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class Camera;

// What the checks need of one frame of a frame set.
struct RansacFrame {
    const Camera *camera = nullptr;
    // Maps IMU coordinates to this camera's coordinates.
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();

    // The camera model; throws when the frame has none.
    const Camera &cameraModel() const;
};

// Indices into the frame lists of two cameras whose images overlap.
struct RansacCameraPair {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
};

using RansacPointList = std::vector<Feature::Point>;

// Previous and current image points of one camera, one entry per track.
struct RansacPointListPair {
    const RansacPointList *previous = nullptr;
    const RansacPointList *current = nullptr;
};

// One frame per camera of the pair being checked (one or two).
using RansacFrameList = std::vector<const RansacFrame *>;

// Camera-to-world poses (column-major 4x4): at the previous frame and
// predicted at the current one.
using RansacCameraPoses = std::array<Eigen::Matrix4d, 2>;

class RansacPipeline {
public:
    enum class Model : std::uint8_t { NONE = 0, ROTATION = 1, ABSOLUTE_POSE = 2, RELATIVE_POSE = 3, UPRIGHT = 4 };

    // The outcome of one estimation.
    struct Result {
        Model model = Model::NONE;
        std::uint64_t inlierCount = 0;
        // Per correspondence: 1 inlier, 4 outlier (single-camera checks only).
        std::vector<std::int32_t> statuses;
    };

    // Keeps its own copy of `parameters`.
    static std::unique_ptr<RansacPipeline> build(const odometry::Parameters &parameters);
    virtual ~RansacPipeline();

    // previousFeatures[j] is the stored (previous) state of the track
    // tracks[trackIndices[j]]; features carry indices into the frame lists.
    // Writes status 4 into rejected views of `tracks` and changes nothing
    // else there. cameraPoses may be null (it is read only by the upright
    // check). Indices outside their lists throw std::out_of_range.
    virtual void rejectOutliers(const std::vector<Feature> &previousFeatures, std::vector<Feature> &tracks,
                                const std::vector<std::uint64_t> &trackIndices,
                                const std::vector<RansacFrame> &previousFrames,
                                const std::vector<RansacFrame> &currentFrames,
                                const std::vector<RansacCameraPair> &overlaps,
                                const RansacCameraPoses *cameraPoses) = 0;

    // What the last estimation of the last call wrote.
    virtual const Result &result() const = 0;
};

} // namespace tracker

#endif
