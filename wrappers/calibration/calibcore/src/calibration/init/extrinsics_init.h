#ifndef ORVANTA_CALIBCORE_CALIBRATION_EXTRINSICS_INIT_H
#define ORVANTA_CALIBCORE_CALIBRATION_EXTRINSICS_INIT_H

// Starting camera-to-camera-0 transforms from the initial target poses of
// cameras that saw the target at the same frame.

#include "calibration/corners/corner_maps.h"
#include "util/math/se3.h"

#include <Eigen/StdVector>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace calibcore {

using SE3List = std::vector<util::SE3d, Eigen::aligned_allocator<util::SE3d>>;

// For one camera pair: the frame where both poses are strongest, and the
// smaller of their two inlier counts there.
struct CameraPairLink {
    std::int32_t quality = 0;
    std::int64_t timestamp_ns = 0;
};

// Best frame of every camera pair (j < k) seen together with at least
// min_pose_inliers inliers each; ties keep the earlier frame.
std::map<std::pair<std::uint64_t, std::uint64_t>, CameraPairLink> findCameraPairs(
    const InitialPoseMap &poses, const std::vector<std::int64_t> &timestamps, std::uint64_t num_cams,
    std::int32_t min_pose_inliers);

// Sets T_i_c[0] to the identity and places the other cameras one per pass,
// each time through the strongest pair between a placed and an unplaced
// camera (ties: the lower unplaced, then the lower placed camera). Cameras no
// pair reaches keep their transform and are warned about.
void initCameraExtrinsics(const InitialPoseMap &poses, const std::vector<std::int64_t> &timestamps,
                          std::uint64_t num_cams, std::int32_t min_pose_inliers, SE3List &T_i_c);

} // namespace calibcore

#endif
