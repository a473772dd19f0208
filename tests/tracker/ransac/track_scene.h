#ifndef ORVANTA_TESTS_TRACK_RANSAC_TRACK_SCENE_H
#define ORVANTA_TESTS_TRACK_RANSAC_TRACK_SCENE_H

// Synthetic camera rigs moving through a field of points, giving feature
// tracks between two frame sets with known motion. The world's z axis is up;
// the IMU axes are x forward, y left, z up.

#include "tracker/camera/camera.h"
#include "tracker/consensus/synthetic_scene.h"
#include "tracker/ransac/track_ransac.h"
#include "tracker/records/feature.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <memory>
#include <vector>

namespace track_scene {

constexpr double FOCAL_LENGTH = 500;

// Reproducible draws (only its inline members are used here).
using Random = test_scene::Random;

std::unique_ptr<tracker::Camera> pinhole();

// A 4x4 transform from a rotation and a translation.
Eigen::Matrix4d transform(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation);
Eigen::Matrix3d yaw(double degrees);

struct Rig {
    std::vector<std::unique_ptr<tracker::Camera>> cameras;
    std::vector<Eigen::Matrix4d> imuToCamera;
    std::vector<tracker::RansacFrame> frames() const;
    // Camera-to-world pose of camera c at the given IMU-to-world pose.
    Eigen::Matrix4d cameraPose(int c, const Eigen::Matrix4d &imuToWorld) const;
};

// Cameras with optical axes along the IMU's x axis at the given positions
// (metres, IMU axes), optionally tilted down by `pitchDegrees` and then
// turned left about the vertical by `yawDegrees`.
struct CameraPlacement {
    Eigen::Vector3d position;
    double yawDegrees = 0;
    double pitchDegrees = 0;
};
Rig makeRig(const std::vector<CameraPlacement> &placements);
Rig monoRig();
Rig stereoRig(); // 10 cm baseline, camera 1 on the right

struct Tracks {
    std::vector<tracker::Feature> previous;
    std::vector<tracker::Feature> current;
    std::vector<std::uint64_t> indices; // previous[j] belongs to current[indices[j]]

    void setCurrentPoint(std::size_t track, int view, float dx, float dy);
    std::vector<std::int32_t> statuses(int view) const;
};

// Two IMU-to-world poses and the tracks of `count` points at 2 to 8 m seen
// by camera a (and by camera b, when b >= 0) at both poses. The current
// tracks are appended in reverse order to the previous ones, so that track
// indices and feature order differ.
struct Motion {
    Eigen::Matrix4d previous = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d current = Eigen::Matrix4d::Identity();
};
void addTracks(Random &random, const Rig &rig, const Motion &motion, int count, int a, int b, Tracks &tracks);
// The same for the given world points, all of which must be seen.
void addPointTracks(const Rig &rig, const Motion &motion, const std::vector<Eigen::Vector3d> &points, int a, int b,
                    Tracks &tracks);

// A general motion: a few degrees about every axis and 30 cm to the right
// (so that epipolar lines run about along image rows), or the same rotation
// alone.
Motion generalMotion();
Motion rotationOnly();

} // namespace track_scene

#endif
