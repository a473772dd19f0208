#include "reconstruction/fusion/cloud_samples.h"

#include "orvanta/mapping.h"

#include <Eigen/Geometry>

#include <array>
#include <cmath>

namespace reconstruction {
namespace {

Eigen::Vector3f toEigen(const orvanta::Vector3f &v) { return Eigen::Vector3f(v.x, v.y, v.z); }

bool seenBy(const ColourView &colour, const Eigen::Vector3f &local) {
    orvanta::PixelCoordinates pixel{};
    if (!colour.camera || !colour.camera->rayToPixel({double(local.x()), double(local.y()), double(local.z())}, pixel))
        return false;
    return pixel.x >= 0.0f && pixel.x < float(colour.width) && pixel.y >= 0.0f && pixel.y < float(colour.height);
}

} // namespace

Eigen::Matrix4d cameraToWorld(const orvanta::CameraPose &cameraPose) {
    const orvanta::Quaternion &q = cameraPose.pose.orientation;
    const orvanta::Vector3d &p = cameraPose.pose.position;
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::Quaterniond(q.w, q.x, q.y, q.z).toRotationMatrix();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(p.x, p.y, p.z);
    return m;
}

void appendCloudSamples(const orvanta::mapping::PointCloud &cloud, const Eigen::Matrix4f &m,
                        const FusionSettings &settings, const ColourView &colour, std::vector<Sample> &samples) {
    const Eigen::Vector3f centre = m.topRightCorner<3, 1>();
    const Eigen::Matrix3f rotation = m.topLeftCorner<3, 3>();
    const bool hasNormals = cloud.hasNormals(), hasColours = cloud.hasColors();
    const std::size_t count = cloud.size();
    for (std::size_t i = 0; i < count; ++i) {
        const Eigen::Vector3f local = toEigen(cloud.getPosition(i));
        const Eigen::Vector4f h = m * local.homogeneous();
        const Eigen::Vector3f q = h.head<3>() / h.w();
        Sample sample;
        sample.distance = (q - centre).norm();
        if (!(settings.minSampleDistance <= sample.distance && sample.distance <= settings.maxSampleDistance)) continue;
        sample.position = q;
        sample.rayDirection = (q - centre) / sample.distance;
        sample.normal = hasNormals ? Eigen::Vector3f(-(rotation * toEigen(cloud.getNormal(i)))) : sample.rayDirection;
        if (hasColours) {
            std::array<std::uint8_t, 3> rgb{};
            cloud.getRGB24(i, rgb);
            sample.color = Eigen::Vector3f(rgb[0], rgb[1], rgb[2]) / 255.0f;
            if (settings.dropUncoloured && sample.color.squaredNorm() <= 0.0f) continue;
            if (settings.texturing) {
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
    if (deepestDepth <= 0) return;
    const std::uint32_t freeSpace = settings.freeSpaceSamples;
    for (std::uint32_t i = 1; i <= freeSpace; ++i) {
        const double t = spacing(i, freeSpace);
        const auto w = float(std::pow(t, 2.0) * double(1.0f - settings.freeSpaceFraction) * double(s.distance));
        points.push_back({s.position - w * s.rayDirection, w, inverseDistance / float(freeSpace)});
    }
    const std::uint32_t behind = settings.behindSurfaceSamples;
    for (std::uint32_t i = 1; i <= behind; ++i) {
        const double t = spacing(i, behind);
        const auto w = float(std::pow(t, 2.0) * double(cellEdge) * double(settings.truncationFactor));
        points.push_back({s.position + w * s.normal, -w, inverseDistance / float(behind)});
    }
}

} // namespace reconstruction
