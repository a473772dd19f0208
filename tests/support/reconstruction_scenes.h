#ifndef ORVANTA_TESTS_SUPPORT_RECONSTRUCTION_SCENES_H
#define ORVANTA_TESTS_SUPPORT_RECONSTRUCTION_SCENES_H

// Key-frame records of known surfaces for dense reconstruction, made
// without SLAM: cameras at known poses look at a sphere, a box or a room;
// each key frame's point cloud is ray-cast on a pixel grid in the camera's
// coordinates, with normals towards the camera and a world-anchored colour,
// so that every point has a known true position, normal and colour. On
// request a key frame also carries a colour image of the same camera that
// shows the same colours.

#include "reconstruction/fusion/key_frame_input.h"
#include "reconstruction/records/map_record.h"
#include "tracker/camera/camera.h"
#include "util/image/bitmap.h"
#include "util/sensors/point_cloud.h"

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

namespace test {

struct SurfaceHit {
    double distance = 0.0;
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    // Unit, facing the ray's origin.
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
};

// A closed surface with a distance function for checking meshes.
class TestSurface {
public:
    virtual ~TestSurface() = default;
    virtual std::optional<SurfaceHit> cast(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction) const = 0;
    // Unsigned distance of a point to the surface.
    virtual double distance(const Eigen::Vector3d &point) const = 0;
};

class SphereSurface : public TestSurface {
public:
    SphereSurface(const Eigen::Vector3d &centre, double radius) : centre(centre), radius(radius) {}

    std::optional<SurfaceHit> cast(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction) const override {
        const Eigen::Vector3d oc = origin - centre;
        const double b = oc.dot(direction);
        const double c = oc.squaredNorm() - radius * radius;
        const double discriminant = b * b - c;
        if (discriminant < 0.0) return std::nullopt;
        const double t = -b - std::sqrt(discriminant);
        if (t <= 0.0) return std::nullopt;
        SurfaceHit hit;
        hit.distance = t;
        hit.point = origin + t * direction;
        hit.normal = (hit.point - centre).normalized();
        return hit;
    }
    double distance(const Eigen::Vector3d &point) const override { return std::abs((point - centre).norm() - radius); }

    Eigen::Vector3d centre;
    double radius;
};

// An axis-aligned box seen from outside (`inside` false) or a room seen
// from within its walls (`inside` true).
class BoxSurface : public TestSurface {
public:
    BoxSurface(const Eigen::Vector3d &low, const Eigen::Vector3d &high, bool inside)
        : low(low), high(high), inside(inside) {}

    std::optional<SurfaceHit> cast(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction) const override {
        double near = -std::numeric_limits<double>::infinity(), far = std::numeric_limits<double>::infinity();
        int nearAxis = -1, farAxis = -1;
        for (int a = 0; a < 3; ++a) {
            if (std::abs(direction[a]) < 1e-12) {
                if (origin[a] < low[a] || origin[a] > high[a]) return std::nullopt;
                continue;
            }
            double t0 = (low[a] - origin[a]) / direction[a], t1 = (high[a] - origin[a]) / direction[a];
            if (t0 > t1) std::swap(t0, t1);
            if (t0 > near) near = t0, nearAxis = a;
            if (t1 < far) far = t1, farAxis = a;
        }
        if (near > far) return std::nullopt;
        const double t = inside ? far : near;
        const int axis = inside ? farAxis : nearAxis;
        if (t <= 0.0 || axis < 0) return std::nullopt;
        SurfaceHit hit;
        hit.distance = t;
        hit.point = origin + t * direction;
        hit.normal = Eigen::Vector3d::Zero();
        hit.normal[axis] = direction[axis] > 0.0 ? -1.0 : 1.0;
        return hit;
    }
    double distance(const Eigen::Vector3d &point) const override {
        const Eigen::Vector3d outside = (low - point).cwiseMax(point - high).cwiseMax(0.0);
        if (outside.squaredNorm() > 0.0) return outside.norm();
        return (point - low).cwiseMin(high - point).minCoeff();
    }
    // Distance to the nearest edge line of the box (for points near a face).
    double edgeDistance(const Eigen::Vector3d &point) const {
        double nearest = std::numeric_limits<double>::infinity();
        for (int a = 0; a < 3; ++a) {
            const int b = (a + 1) % 3, c = (a + 2) % 3;
            for (double pb : {low[b], high[b]}) {
                for (double pc : {low[c], high[c]})
                    nearest = std::min(nearest, std::hypot(point[b] - pb, point[c] - pc));
            }
        }
        return nearest;
    }

    Eigen::Vector3d low, high;
    bool inside;
};

// The true colour of a world point: a checker of 0.2 m squares.
inline std::array<std::uint8_t, 3> worldColour(const Eigen::Vector3d &p) {
    const auto cell = [](double v) { return static_cast<std::int64_t>(std::floor(v / 0.2)); };
    const bool odd = ((cell(p.x()) + cell(p.y()) + cell(p.z())) & 1) != 0;
    return odd ? std::array<std::uint8_t, 3>{200, 60, 40} : std::array<std::uint8_t, 3>{40, 160, 220};
}

// Camera at `eye` looking at `target` (z forward, y down as image rows).
inline Eigen::Isometry3d lookAt(const Eigen::Vector3d &eye, const Eigen::Vector3d &target,
                                const Eigen::Vector3d &up = Eigen::Vector3d::UnitZ()) {
    const Eigen::Vector3d z = (target - eye).normalized();
    Eigen::Vector3d x = z.cross(up);
    if (x.norm() < 1e-6) x = z.cross(Eigen::Vector3d::UnitX());
    x.normalize();
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear().col(0) = x;
    pose.linear().col(1) = y;
    pose.linear().col(2) = z;
    pose.translation() = eye;
    return pose;
}

// Red, green and blue that vary smoothly in every direction, so that a
// colour read a few millimetres off the surface is still close to the truth.
inline std::array<std::uint8_t, 3> smoothColour(const Eigen::Vector3d &p) {
    const double tau = 2.0 * M_PI;
    const auto channel = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
    return {channel(128.0 + 80.0 * std::sin(tau * (p.x() + 0.3 * p.y()) / 0.8)),
            channel(128.0 + 80.0 * std::cos(tau * (p.y() + 0.5 * p.z()) / 0.9)),
            channel(128.0 + 70.0 * std::sin(tau * (p.z() - 0.6 * p.x()) / 0.7))};
}

struct KeyFrameOptions {
    int width = 80;
    int height = 60;
    double focal = 60.0;
    // Standard deviation of the depth (along the camera's z) noise, metres.
    double depthNoise = 0.0;
    bool normals = true;
    bool colours = true;
    std::uint32_t seed = 1;
    // The true colour of a world point.
    std::function<std::array<std::uint8_t, 3>(const Eigen::Vector3d &)> colourOf = worldColour;
    // The key frame also gets a colour frame (red, green, blue bytes) of the
    // same camera, showing colourOf; black where no surface is.
    bool colourImage = false;
};

inline std::shared_ptr<const tracker::Camera> pinholeCamera(const KeyFrameOptions &options) {
    tracker::Camera::Parameters parameters;
    parameters.focalLengthX = options.focal;
    parameters.focalLengthY = options.focal;
    parameters.principalPointX = options.width / 2.0;
    parameters.principalPointY = options.height / 2.0;
    parameters.model = tracker::Camera::PINHOLE;
    parameters.fieldOfViewDegrees = 180.0f;
    return tracker::Camera::create(parameters, options.width, options.height, nullptr);
}

inline util::SE3d toPose(const Eigen::Isometry3d &cameraToWorld) {
    return util::SE3d::fromMatrix(cameraToWorld.matrix());
}

// What the ray through the centre of pixel (u, v) hits.
inline std::optional<SurfaceHit> castPixel(const TestSurface &surface, const Eigen::Isometry3d &cameraToWorld,
                                           const KeyFrameOptions &options, int u, int v) {
    const Eigen::Vector3d ray = Eigen::Vector3d((u + 0.5 - options.width / 2.0) / options.focal,
                                                (v + 0.5 - options.height / 2.0) / options.focal, 1.0)
                                    .normalized();
    return surface.cast(cameraToWorld.translation(), cameraToWorld.linear() * ray);
}

// The ray-cast cloud of one camera, in its own coordinates.
inline std::shared_ptr<util::PointCloud> castCloud(const TestSurface &surface, const Eigen::Isometry3d &cameraToWorld,
                                                   const KeyFrameOptions &options) {
    auto cloud = std::make_shared<util::PointCloud>();
    std::mt19937 random(options.seed);
    std::normal_distribution<double> noise(0.0, options.depthNoise > 0.0 ? options.depthNoise : 1.0);
    const Eigen::Isometry3d worldToCamera = cameraToWorld.inverse();
    for (int v = 0; v < options.height; ++v) {
        for (int u = 0; u < options.width; ++u) {
            const auto hit = castPixel(surface, cameraToWorld, options, u, v);
            if (!hit) continue;
            Eigen::Vector3d local = worldToCamera * hit->point;
            if (options.depthNoise > 0.0) local *= (local.z() + noise(random)) / local.z();
            cloud->positions.push_back(local.cast<float>());
            if (options.normals) cloud->normals.push_back((worldToCamera.linear() * hit->normal).cast<float>());
            if (options.colours) {
                const auto rgb = options.colourOf(hit->point);
                cloud->colors.addRgb(rgb[0], rgb[1], rgb[2]);
            }
        }
    }
    return cloud;
}

// What the camera sees of the surface's colours, pixel by pixel as the
// cloud is cast.
inline std::shared_ptr<util::Bitmap> renderColourImage(const TestSurface &surface,
                                                       const Eigen::Isometry3d &cameraToWorld,
                                                       const KeyFrameOptions &options) {
    std::shared_ptr<util::Bitmap> image =
        util::Bitmap::create(options.width, options.height, orvanta::ColorFormat::RGB);
    cv::Mat pixels = image->asOpenCV(false);
    for (int v = 0; v < options.height; ++v) {
        for (int u = 0; u < options.width; ++u) {
            const auto hit = castPixel(surface, cameraToWorld, options, u, v);
            const std::array<std::uint8_t, 3> rgb = hit ? options.colourOf(hit->point)
                                                        : std::array<std::uint8_t, 3>{0, 0, 0};
            pixels.at<cv::Vec3b>(v, u) = cv::Vec3b(rgb[0], rgb[1], rgb[2]);
        }
    }
    return image;
}

// The record of a key frame with, on request, its colour image.
inline reconstruction::KeyFrameInput makeKeyFrame(std::int64_t id, const TestSurface &surface,
                                                  const Eigen::Isometry3d &cameraToWorld,
                                                  const KeyFrameOptions &options = {}) {
    auto record = std::make_shared<reconstruction::KeyFrameRecord>();
    record->id = id;
    record->pose = toPose(cameraToWorld);
    record->hasPrimaryFrame = true;
    record->hasColourFrame = options.colourImage;
    record->camera = pinholeCamera(options);
    record->pointCloud = castCloud(surface, cameraToWorld, options);
    reconstruction::KeyFrameInput keyFrame{record, nullptr};
    if (options.colourImage) keyFrame.colourImage = renderColourImage(surface, cameraToWorld, options);
    return keyFrame;
}

// Cameras on a ring around `target` at the given distances, looking at it.
inline std::vector<Eigen::Isometry3d> ringPoses(const Eigen::Vector3d &target, int count, double nearest,
                                                double farthest, double height) {
    std::vector<Eigen::Isometry3d> poses;
    for (int i = 0; i < count; ++i) {
        const double angle = 2.0 * M_PI * i / count;
        const double distance = nearest + (farthest - nearest) * (count > 1 ? double(i) / (count - 1) : 0.0);
        const Eigen::Vector3d eye =
            target + Eigen::Vector3d(distance * std::cos(angle), distance * std::sin(angle), height * ((i % 3) - 1.0));
        poses.push_back(lookAt(eye, target));
    }
    return poses;
}

// The published map of these key frames, all new: it holds their colour
// images.
inline std::shared_ptr<reconstruction::MapRecord> mapRecord(const std::vector<reconstruction::KeyFrameInput> &keyFrames,
                                                            bool finalMap = false) {
    auto map = std::make_shared<reconstruction::MapRecord>();
    for (const reconstruction::KeyFrameInput &keyFrame : keyFrames) {
        map->keyFrames[keyFrame.record->id] = keyFrame.record;
        if (keyFrame.colourImage) map->newColourImages[keyFrame.record->id] = keyFrame.colourImage;
    }
    map->finalMap = finalMap;
    return map;
}

} // namespace test

#endif
