#ifndef ORVANTA_RECONSTRUCTION_FUSION_CLOUD_SAMPLES_H
#define ORVANTA_RECONSTRUCTION_FUSION_CLOUD_SAMPLES_H

// Depth samples from a key frame's point cloud, and the points that one
// sample fuses into the tree.

#include "reconstruction/fusion/fusion_settings.h"
#include "reconstruction/iso/sample.h"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <vector>

namespace tracker {
class Camera;
}
namespace util {
struct PointCloud;
}

namespace reconstruction {

// The colour image that may see a key frame's points (texturing only).
struct ColourView {
    std::int32_t keyFrameId = 0;
    // Null when the key frame has no cached colour image.
    const tracker::Camera *camera = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Appends the samples of the cloud (in the camera's coordinates) whose
// distance from the camera centre lies within the settings' limits. A cloud
// with fewer normals than points fails.
void appendCloudSamples(const util::PointCloud &cloud, const Eigen::Matrix4f &cameraToWorld,
                        const FusionSettings &settings, const ColourView &colour, std::vector<Sample> &samples);

// One point fused for a sample: where, its signed offset and its weight.
struct FusionPoint {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    float offset = 0.0f;
    float weight = 0.0f;
};

// The sample's own point, then, when the deepest cell holding it is below
// the root (`deepestDepth` > 0, edge `cellEdge`), points towards the camera
// (free space, positive offsets) and along its normal into the surface
// (negative offsets). `spacing(i, count)` places point i of count.
void fusionPoints(const Sample &sample, std::int32_t deepestDepth, float cellEdge, const FusionSettings &settings,
                  const std::function<float(std::uint32_t, std::uint32_t)> &spacing, std::vector<FusionPoint> &points);

} // namespace reconstruction

#endif
