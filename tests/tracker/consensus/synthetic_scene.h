#ifndef ORVANTA_TESTS_SOLVERS_SYNTHETIC_SCENE_H
#define ORVANTA_TESTS_SOLVERS_SYNTHETIC_SCENE_H

// Synthetic cameras and points with known poses, for checking the geometric
// solvers against ground truth.

#include "tracker/consensus/absolute_pose.h"
#include "tracker/consensus/relative_pose.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <random>
#include <vector>

namespace test_scene {

// Pixel noise is turned into normalised units with this focal length.
constexpr double FOCAL_LENGTH_PIXELS = 500;

// Reproducible draws (the mapping from engine output is written out so that
// every standard library gives the same scenes).
class Random {
public:
    explicit Random(std::uint32_t seed) : engine(seed) {}
    double uniform(double low, double high) { return low + (high - low) * (engine() / 4294967296.0); }
    // Zero-mean with unit variance (sum of twelve uniforms, minus six).
    double normal() {
        double sum = 0;
        for (int i = 0; i < 12; ++i) sum += uniform(0, 1);
        return sum - 6;
    }
    Eigen::Vector3d vector(double low, double high) {
        return {uniform(low, high), uniform(low, high), uniform(low, high)};
    }
    Eigen::Matrix3d rotation(double maxAngle);

private:
    std::mt19937 engine;
};

// World-to-camera transform: a world point X is at rotation * X + translation.
struct Pose {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    Eigen::Vector3d centre() const { return -rotation.transpose() * translation; }
    Eigen::Vector3d apply(const Eigen::Vector3d &x) const { return rotation * x + translation; }
};

// The matrix of the cross product v × ·.
Eigen::Matrix3d crossMatrix(const Eigen::Vector3d &v);

// Angle in radians of the rotation that takes a to b.
double rotationAngle(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b);
// Angle in radians between two directions.
double directionAngle(const Eigen::Vector3d &a, const Eigen::Vector3d &b);

// A camera looking at `count` points 4 to 8 m in front of it, with image
// points perturbed by `noisePixels` (standard deviation).
struct AbsoluteScene {
    Pose pose;
    std::vector<consensus::FeatureCorrespondence2D3D> matches;
    std::vector<Eigen::Vector2d> features() const;
    std::vector<Eigen::Vector3d> worldPoints() const;
};
AbsoluteScene makeAbsoluteScene(Random &random, int count, double noisePixels);

// Two cameras seeing `count` points: the second camera's pose relative to the
// first (rotation, and its centre in the first camera's frame, unit length).
struct RelativeScene {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d position;
    std::vector<consensus::FeatureCorrespondence> matches;
};
RelativeScene makeRelativeScene(Random &random, int count, double noisePixels);

// Moves the image point of each of the first `count` matches to a random
// place well away from where the scene's true pose puts it.
void corruptAbsolute(Random &random, int count, AbsoluteScene *scene);
void corruptRelative(Random &random, int count, RelativeScene *scene);

} // namespace test_scene

#endif
