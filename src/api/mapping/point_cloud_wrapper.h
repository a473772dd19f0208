#ifndef ORVANTA_API_MAPPING_POINT_CLOUD_WRAPPER_H
#define ORVANTA_API_MAPPING_POINT_CLOUD_WRAPPER_H

// The public, read-only view of a key frame's point cloud. The packed colour
// bytes are made on first request, once, whichever thread asks first.

#include "orvanta/mapping.h"
#include "util/sensors/point_cloud.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace slam {

class PointCloudWrapper : public orvanta::mapping::PointCloud {
public:
    explicit PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud);

    std::size_t size() const override;
    bool empty() const override;
    bool hasNormals() const override;
    bool hasColors() const override;
    orvanta::Vector3f getPosition(std::size_t index) const override;
    orvanta::Vector3f getNormal(std::size_t index) const override;
    void getRGB24(std::size_t index, std::array<std::uint8_t, 3> &rgb) const override;
    const float *getPositionData() const override;
    const float *getNormalData() const override;
    const std::uint8_t *getRGB24Data() const override;

    const std::shared_ptr<const util::PointCloud> &cloud() const { return pointCloud; }

private:
    std::shared_ptr<const util::PointCloud> pointCloud;
    mutable std::once_flag packOnce;
    mutable std::vector<std::uint8_t> packedColors;
};

} // namespace slam

#endif
