/*
 * Turns point clouds into samples and samples into weighted points for fusion. appendCloudSamples
 * moves each cloud point by a transform, filters it by distance and colour, and appends what is
 * left. fusionPoints then expands one sample into its surface point, points in the free space
 * before it and points behind it, each with a signed distance and a weight.
 */
#include "reconstruction/fusion/cloud_samples.h"

#include "tracker/camera/camera.h"
#include "util/base/checked_access.h"
#include "util/sensors/point_cloud.h"

#include <Eigen/Geometry>

#include <array>
#include <cmath>

namespace reconstruction {
namespace {

// Without a camera nothing counts as seen. Rounding to float comes before the bounds test because
// it can reach the edge: 639.99999999 becomes 640 and is outside an image 640 wide.
bool seenBy(const ColourView &colour, const Eigen::Vector3f &local) {
    Eigen::Vector2d pixel(0.0, 0.0);
    if (!colour.camera || !colour.camera->rayToPixel(local.cast<double>(), pixel)) return false;
    // Tested at the precision a pixel is kept at.
    const float x = float(pixel.x()), y = float(pixel.y());
    return x >= 0.0f && x < float(colour.width) && y >= 0.0f && y < float(colour.height);
}

} // namespace

void appendCloudSamples(const util::PointCloud &cloud, const Eigen::Matrix4f &m, const FusionSettings &settings,
                        const ColourView &colour, std::vector<Sample> &samples) {
    // The translation is where the cloud's origin lands, so distances and rays are measured from
    // there.
    const Eigen::Vector3f centre = m.topRightCorner<3, 1>();
    const Eigen::Matrix3f rotation = m.topLeftCorner<3, 3>();
    const bool hasNormals = !cloud.normals.empty(), hasColours = !cloud.colors.empty();
    const std::size_t count = cloud.positions.size();
    for (std::size_t i = 0; i < count; ++i) {
        const Eigen::Vector3f &local = cloud.positions[i];
        const Eigen::Vector4f h = m * local.homogeneous();
        const Eigen::Vector3f q = h.head<3>() / h.w();
        Sample sample;
        sample.distance = (q - centre).norm();
        // Written as a positive test so that a NaN distance is skipped too; both limits are
        // inclusive.
        if (!(settings.minSampleDistance <= sample.distance && sample.distance <= settings.maxSampleDistance)) continue;
        sample.position = q;
        sample.rayDirection = (q - centre) / sample.distance;
        // Negated because fusionPoints steps along +normal to get behind the surface; the
        // fallback, the ray direction, also points away from the centre.
        sample.normal = hasNormals ? Eigen::Vector3f(-(rotation * util::at(cloud.normals, i))) : sample.rayDirection;
        if (hasColours) {
            std::array<std::uint8_t, 3> rgb{};
            cloud.colors.getRgb(i, rgb);
            sample.color = Eigen::Vector3f(rgb[0], rgb[1], rgb[2]) / 255.0f;
            // Exact black counts as having no colour.
            if (settings.dropUncoloured && sample.color.squaredNorm() <= 0.0f) continue;
            if (settings.texturing) {
                // The camera test takes the point as the cloud stores it, before the transform. An
                // unseen point loses its colour and keeps the default key frame id.
                if (seenBy(colour, local)) {
                    sample.keyFrameId = colour.keyFrameId;
                } else {
                    sample.color.setZero();
                    if (settings.dropUncoloured) continue;
                }
            }
        }
        samples.push_back(sample);
    }
}

void fusionPoints(const Sample &s, std::int32_t deepestDepth, float cellEdge, const FusionSettings &settings,
                  const std::function<float(std::uint32_t, std::uint32_t)> &spacing, std::vector<FusionPoint> &points) {
    points.clear();
    const float inverseDistance = 1.0f / s.distance;
    points.push_back({s.position, 0.0f, inverseDistance});
    // At depth zero or below, the surface point is the only one.
    if (deepestDepth <= 0) return;
    const std::uint32_t freeSpace = settings.freeSpaceSamples;
    for (std::uint32_t i = 1; i <= freeSpace; ++i) {
        const double t = spacing(i, freeSpace);
        // Squaring packs points near the surface. With t 0.5, freeSpaceFraction 0.2 and distance
        // 10, w is 0.25 * 0.8 * 10 = 2 towards the centre.
        const auto w = float(std::pow(t, 2.0) * double(1.0f - settings.freeSpaceFraction) * double(s.distance));
        // Dividing by the count makes all free-space points together weigh as much as the one
        // surface point.
        points.push_back({s.position - w * s.rayDirection, w, inverseDistance / float(freeSpace)});
    }
    const std::uint32_t behind = settings.behindSurfaceSamples;
    for (std::uint32_t i = 1; i <= behind; ++i) {
        const double t = spacing(i, behind);
        // With t 0.5, cellEdge 0.1 and truncationFactor 3, w is 0.075 and the stored distance
        // -0.075; negative means behind the surface.
        const auto w = float(std::pow(t, 2.0) * double(cellEdge) * double(settings.truncationFactor));
        points.push_back({s.position + w * s.normal, -w, inverseDistance / float(behind)});
    }
}

} // namespace reconstruction
