#ifndef ORVANTA_CALIBCORE_CALIBRATION_CORNER_RECORDS_H
#define ORVANTA_CALIBCORE_CALIBRATION_CORNER_RECORDS_H

// What the calibration tool keeps per image of a dataset, keyed by (frame
// timestamp, camera index): the detected corners, the initial target pose, and
// the observation record the optimisers hold.

#include "util/math/se3.h"

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace calibcore {

using Vector2dList = std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>>;

// One image of a calibration dataset.
struct FrameCameraKey {
    std::int64_t timestamp_ns = 0;
    std::uint64_t cam_id = 0;

    bool operator==(const FrameCameraKey &other) const {
        return timestamp_ns == other.timestamp_ns && cam_id == other.cam_id;
    }
    bool operator!=(const FrameCameraKey &other) const { return !(*this == other); }
    // By time (signed), then by camera (unsigned).
    bool operator<(const FrameCameraKey &other) const {
        return timestamp_ns != other.timestamp_ns ? timestamp_ns < other.timestamp_ns : cam_id < other.cam_id;
    }
};

// Hash for the in-memory maps keyed by image (FNV-1a of each field, then
// combined); stable across runs, stored nowhere.
std::size_t hashFrameCameraKey(const FrameCameraKey &key);

struct FrameCameraKeyHash {
    std::size_t operator()(const FrameCameraKey &key) const { return hashFrameCameraKey(key); }
};

// The corners a target detector found in one image: three lists of equal
// length; element i of each describes corner i. Empty lists are a valid
// record (nothing found).
struct ImageCorners {
    Vector2dList corners; // pixels
    std::vector<std::int32_t> corner_ids; // index into the target's 3D corners
    std::vector<double> radii; // carried and cached, not read by the estimators
};

// The target detectors' name for the same record.
using DetectedCorners = ImageCorners;

// Initial pose of one image relative to the target.
struct InitialPose {
    util::SE3<double> T_a_c; // camera to target; identity until a pose is stored
    std::uint64_t num_inliers = 0;
    Vector2dList reprojected_corners; // every target corner, in id order, when num_inliers > 0
};

// The inlier count as its readers compare it: the low 32 bits, signed.
inline std::int32_t inlierCount(const InitialPose &pose) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(pose.num_inliers & 0xffffffffULL));
}

// One (frame, camera) whose corners enter an optimisation.
struct CornerFrameData {
    std::int64_t timestamp_ns = 0;
    std::int32_t cam_id = 0;
    Vector2dList corners;
    std::vector<std::int32_t> corner_ids;
};

} // namespace calibcore

#endif
