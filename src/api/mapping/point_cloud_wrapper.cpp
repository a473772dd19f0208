/*
 * Exposes a key frame's point cloud through the public interface. Positions and normals are read
 * directly from the shared cloud, while colours are repacked into a byte array owned by the
 * wrapper. Raw pointers are null when their data is absent.
 */
#include "api/mapping/point_cloud_wrapper.h"

#include "util/base/checked_access.h"
#include "util/base/error.h"

namespace slam {
namespace {

orvanta::Vector3f toPublic(const Eigen::Vector3f &v) { return {v.x(), v.y(), v.z()}; }

} // namespace

PointCloudWrapper::PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud) : pointCloud(std::move(cloud)) {
    // The accessors dereference the cloud without checking it again.
    if (!pointCloud) util::throwError("Cannot publish a null point cloud.");
}

std::size_t PointCloudWrapper::size() const { return pointCloud->positions.size(); }

bool PointCloudWrapper::empty() const { return pointCloud->positions.empty(); }

bool PointCloudWrapper::hasNormals() const { return !pointCloud->normals.empty(); }

bool PointCloudWrapper::hasColors() const { return !pointCloud->colors.empty(); }

orvanta::Vector3f PointCloudWrapper::getPosition(std::size_t index) const {
    return toPublic(util::at(pointCloud->positions, index));
}

orvanta::Vector3f PointCloudWrapper::getNormal(std::size_t index) const {
    return toPublic(util::at(pointCloud->normals, index));
}

void PointCloudWrapper::getRGB24(std::size_t index, std::array<std::uint8_t, 3> &rgb) const {
    pointCloud->colors.getRgb(index, rgb);
}

const float *PointCloudWrapper::getPositionData() const {
    return empty() ? nullptr : pointCloud->positions.front().data();
}

const float *PointCloudWrapper::getNormalData() const {
    return hasNormals() ? pointCloud->normals.front().data() : nullptr;
}

const std::uint8_t *PointCloudWrapper::getRGB24Data() const {
    if (!hasColors()) return nullptr;
    // Consumers may ask from several threads at once; the bytes are made once.
    std::call_once(packOnce, [this] {
        // One colour per point; a cloud with fewer colours fails here, not in
        // the caller's read of 3 × size() bytes.
        const std::size_t n = size();
        // Filled locally and moved into the member only when complete. If a colour read throws,
        // std::call_once leaves its flag unset and packedColors stays empty, so the next call
        // tries again. Point i starts at byte 3 * i: 1000 points give 3000 bytes, and point 2
        // starts at byte 6.
        std::vector<std::uint8_t> bytes;
        bytes.reserve(3 * n);
        std::array<std::uint8_t, 3> rgb{};
        for (std::size_t i = 0; i < n; ++i) {
            pointCloud->colors.getRgb(i, rgb);
            bytes.insert(bytes.end(), rgb.begin(), rgb.end());
        }
        packedColors = std::move(bytes);
    });
    // Needs no lock, since call_once makes the finished bytes visible to each caller and they do
    // not change afterwards.
    return packedColors.data();
}

} // namespace slam
