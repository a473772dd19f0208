#ifndef ORVANTA_TESTS_SLAM_OPTIMIZATION_OPTIMIZATION_FIXTURES_H
#define ORVANTA_TESTS_SLAM_OPTIMIZATION_OPTIMIZATION_FIXTURES_H

// Small maps with exactly known geometry for the optimiser tests: cameras
// with the normalised model (measurements are normalised image points),
// key frames looking along +z, and observations projected from the true
// values.

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"

#include <Eigen/Core>

#include <memory>
#include <random>
#include <vector>

namespace optimizationtest {

// The stereo rig: camera 0 at the body origin, camera 1 `baseline` metres to
// its right (both looking along the body's +z).
void addStereoCameras(slam::Map &map, double baseline);
void addMonoCamera(slam::Map &map);

// Odometry and map pose both set to the given pose.
slam::KeyFrame &addKeyFrame(slam::Map &map, int id, const util::SE3d &pose);

// Projects the point through the key frame's map pose into each listed
// camera; depth (distance from camera 0) is stored only when withDepth.
slam::Observation &observe(slam::Map &map, int keyFrameId, int mapPointId, const std::vector<int> &cameras,
                           bool withDepth);

// The normalised image point of a world point seen from a key frame pose
// through a camera.
Eigen::Vector2d project(const util::SE3d &keyFramePose, const util::SE3d &camera, const Eigen::Vector3d &point);

util::SE3d poseAt(const Eigen::Vector3d &position, const Eigen::Vector3d &rotationVector);

// A slice of the listed variables, with the listed fixed ones.
slam::MapSlice sliceOf(const std::vector<slam::VariableId> &entries, const std::vector<slam::VariableId> &fixed);
// Every camera (fixed), key frame and map point of the map.
slam::MapSlice wholeMap(const slam::Map &map, const std::vector<int> &fixedKeyFrames);

// A stereo scene: key frames 1..n along x, points in front, observed by
// every key frame in both cameras with Gaussian noise (normalised units),
// then key frames 2..n and every point perturbed. The truth is kept.
struct StereoScene {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    std::vector<util::SE3d> truePoses; // index = id - 1
    std::vector<Eigen::Vector3d> truePoints; // index = id - 1

    StereoScene(int keyFrames, int points, double noise, unsigned seed);
    double largestPositionError() const;
};

// Parameters of a visual-only problem without the default vertical prior.
odometry::Parameters visualOnlyParameters();

} // namespace optimizationtest

#endif
