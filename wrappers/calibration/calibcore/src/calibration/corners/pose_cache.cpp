/*
 * Stores the initial target poses in a binary file and reads them back as untrusted input. Writer
 * and reader share one field order with no header, so a change to either must be mirrored in the
 * other and in the minimum entry size. The reader checks each count, key and pose as it goes and
 * reports a bad file through an exception caught in the same function, so callers see only a
 * result code and a filled or empty map.
 */
#include "calibration/corners/pose_cache.h"

#include "calibration/corners/binary_cache_reader.h"
#include "util/base/error.h"

#include <cereal/archives/binary.hpp>

#include <cmath>
#include <fstream>

namespace calibcore {

namespace {

// Key, pose, inlier count and an empty projection list.
constexpr std::size_t MIN_POSE_ENTRY_BYTES = 8 + 8 + 7 * 8 + 8 + 8;

// The tolerance is on the norm of the stored coefficients: 1.0000001 passes, 1.00001 is refused.
bool poseIsUsable(const util::SE3d &pose) {
    const double norm = pose.rotation().coeffs().norm();
    return pose.translation().allFinite() && std::isfinite(norm) && std::abs(norm - 1.0) < 1e-6;
}

} // namespace

void writePoseCache(const std::string &path, const InitialPoseMap &poses) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    if (!stream) util::throwReportedError("Cannot write the pose cache %s.", path.c_str());
    {
        cereal::BinaryOutputArchive archive(stream);
        archive(static_cast<std::uint64_t>(poses.size()));
        for (const auto &[key, pose] : poses) {
            archive(key.timestamp_ns, key.cam_id);
            const Eigen::Vector3d &t = pose.T_a_c.translation();
            const Eigen::Quaterniond &q = pose.T_a_c.rotation();
            // The scalar part of the quaternion goes last here, while Eigen's constructor takes it
            // first, which is why the reader passes v[6] before v[3].
            archive(t.x(), t.y(), t.z(), q.x(), q.y(), q.z(), q.w());
            archive(pose.num_inliers);
            archive(static_cast<std::uint64_t>(pose.reprojected_corners.size()));
            for (const Eigen::Vector2d &p : pose.reprojected_corners) archive(p.x(), p.y());
        }
    }
    // Pushes out buffered bytes so that a late write error, such as a full disk, shows in the
    // stream state tested next.
    stream.flush();
    if (!stream) util::throwReportedError("Cannot write the pose cache %s.", path.c_str());
}

CacheReadResult readPoseCache(const std::string &path, const CornerCacheScope &scope, InitialPoseMap &poses) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return CacheReadResult::Missing;
    // Cleared only once the file has opened, so a Missing result leaves the caller's map as it
    // was.
    poses.clear();
    try {
        BinaryCacheReader reader(stream);
        const std::uint64_t entries = reader.readCount(MIN_POSE_ENTRY_BYTES);
        for (std::uint64_t e = 0; e < entries; ++e) {
            FrameCameraKey key;
            key.timestamp_ns = reader.read<std::int64_t>();
            key.cam_id = reader.read<std::uint64_t>();
            if (!scope.images.count(key)) throw BadCacheFile("it holds an image the dataset does not have");
            double v[7];
            for (double &value : v) value = reader.read<double>();
            InitialPose pose;
            pose.T_a_c = util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(v[0], v[1], v[2]),
                                                               Eigen::Quaterniond(v[6], v[3], v[4], v[5]));
            if (!poseIsUsable(pose.T_a_c)) throw BadCacheFile("it holds a pose that is not a rigid transform");
            pose.num_inliers = reader.read<std::uint64_t>();
            const std::uint64_t n = reader.readCount(2 * sizeof(double));
            // An empty list is legal: images without an accepted pose are stored with no
            // projections.
            if (n != 0 && n != scope.num_target_corners) {
                throw BadCacheFile("its projections do not match the calibration target");
            }
            pose.reprojected_corners.resize(n);
            for (Eigen::Vector2d &p : pose.reprojected_corners) {
                p.x() = reader.read<double>();
                p.y() = reader.read<double>();
            }
            poses.emplace(key, std::move(pose));
        }
    } catch (const std::exception &error) {
        // Entries read before the error are dropped too, so no partial map gets out.
        poses.clear();
        util::warn("Ignoring the pose cache %s: %s.", path.c_str(), error.what());
        return CacheReadResult::Rejected;
    }
    return CacheReadResult::Loaded;
}

} // namespace calibcore
