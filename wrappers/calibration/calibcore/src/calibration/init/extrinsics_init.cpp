/*
 * Chains the cameras of a rig to camera 0 using images in which two cameras saw the target at the
 * same time. It first reduces the poses to one best frame per camera pair, then grows a tree from
 * camera 0, adding the strongest remaining link each pass. Since a camera is placed through
 * another placed one, it need not share a view with camera 0 itself.
 */
#include "calibration/init/extrinsics_init.h"

#include "util/base/error.h"

namespace calibcore {

namespace {

// Returns a pointer into the map, valid while that entry exists, or null when the pose is missing
// or too weak.
const InitialPose *strongPose(const InitialPoseMap &poses, std::int64_t t, std::uint64_t camera,
                              std::int32_t min_pose_inliers) {
    const auto it = poses.find(FrameCameraKey{t, camera});
    if (it == poses.end() || inlierCount(it->second) < min_pose_inliers) return nullptr;
    return &it->second;
}

} // namespace

std::map<std::pair<std::uint64_t, std::uint64_t>, CameraPairLink> findCameraPairs(
    const InitialPoseMap &poses, const std::vector<std::int64_t> &timestamps, std::uint64_t num_cams,
    std::int32_t min_pose_inliers) {
    std::map<std::pair<std::uint64_t, std::uint64_t>, CameraPairLink> pairs;
    for (std::int64_t t : timestamps) {
        for (std::uint64_t j = 0; j < num_cams; ++j) {
            const InitialPose *first = strongPose(poses, t, j, min_pose_inliers);
            if (!first) continue;
            for (std::uint64_t k = j + 1; k < num_cams; ++k) {
                const InitialPose *second = strongPose(poses, t, k, min_pose_inliers);
                if (!second) continue;
                // A link is only as good as its weaker pose: counts of 40 and 25 give quality 25.
                const std::int32_t q = std::min(inlierCount(*first), inlierCount(*second));
                CameraPairLink &link = pairs[{j, k}];
                if (link.quality < q) link = CameraPairLink{q, t};
            }
        }
    }
    return pairs;
}

void initCameraExtrinsics(const InitialPoseMap &poses, const std::vector<std::int64_t> &timestamps,
                          std::uint64_t num_cams, std::int32_t min_pose_inliers, SE3List &T_i_c) {
    const auto pairs = findCameraPairs(poses, timestamps, num_cams, min_pose_inliers);
    if (T_i_c.empty()) return;
    T_i_c[0] = util::SE3d();
    std::vector<bool> placed(num_cams, false);
    placed[0] = true;
    // Each pass places one camera, so num_cams − 1 passes are enough. With links 0-1 at 20, 0-2 at
    // 10 and 1-2 at 50, camera 1 is placed first through 0, then camera 2 through 1, and the weak
    // 0-2 link goes unused.
    for (std::uint64_t pass = 1; pass < num_cams; ++pass) {
        std::int32_t best = -1;
        std::uint64_t chosen = 0, through = 0;
        std::int64_t tc = 0;
        for (std::uint64_t j = 0; j < num_cams; ++j) {
            if (placed[j]) continue;
            for (std::uint64_t a = 0; a < num_cams; ++a) {
                if (!placed[a]) continue;
                // Pairs are keyed with the lower camera first, whichever of the two is already
                // placed.
                const auto it = pairs.find({std::min(j, a), std::max(j, a)});
                if (it == pairs.end() || it->second.quality <= best) continue;
                best = it->second.quality;
                chosen = j;
                through = a;
                tc = it->second.timestamp_ns;
            }
        }
        if (best < 0) break;
        // Reads right to left: chosen camera to target, target to placed camera, placed camera to
        // camera 0. The target frame cancels only because both poses come from the same frame tc.
        T_i_c.at(chosen) = T_i_c.at(through) * poses.at(FrameCameraKey{tc, through}).T_a_c.inverse() *
                           poses.at(FrameCameraKey{tc, chosen}).T_a_c;
        placed[chosen] = true;
    }
    for (std::uint64_t j = 1; j < num_cams; ++j) {
        if (!placed[j]) {
            util::warn("Camera %llu never sees the target together with a placed camera; it keeps its previous "
                       "extrinsics.",
                       static_cast<unsigned long long>(j));
        }
    }
}

} // namespace calibcore
