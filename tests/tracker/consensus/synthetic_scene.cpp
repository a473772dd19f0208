/*
 * Builds test scenes whose true pose is known and spoils chosen matches in them. Points are drawn
 * in a camera's own frame, where they are sure to be in view, then carried to the other frame by
 * the true pose and projected with optional noise. The corrupting functions run afterwards and
 * measure against the pose stored in the scene. All draws come from the caller's Random, so a
 * scene depends on the seed and on everything drawn before it.
 */
#include "tracker/consensus/synthetic_scene.h"

#include <cmath>

namespace test_scene {

Eigen::Matrix3d Random::rotation(double maxAngle) {
    const Eigen::Vector3d axis = vector(-1, 1).normalized();
    return Eigen::AngleAxisd(uniform(-maxAngle, maxAngle), axis).toRotationMatrix();
}

Eigen::Matrix3d crossMatrix(const Eigen::Vector3d &v) {
    Eigen::Matrix3d m;
    m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    return m;
}

double rotationAngle(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    return Eigen::AngleAxisd(a.transpose() * b).angle();
}

// The two arguments of atan2 share the factor |a||b|, so the vectors need not have unit length.
// Unlike acos, it stays accurate for nearly parallel directions.
double directionAngle(const Eigen::Vector3d &a, const Eigen::Vector3d &b) {
    return std::atan2(a.cross(b).norm(), a.dot(b));
}

std::vector<Eigen::Vector2d> AbsoluteScene::features() const {
    std::vector<Eigen::Vector2d> out;
    for (const auto &m : matches) out.push_back(m.feature);
    return out;
}

std::vector<Eigen::Vector3d> AbsoluteScene::worldPoints() const {
    std::vector<Eigen::Vector3d> out;
    for (const auto &m : matches) out.push_back(m.worldPoint);
    return out;
}

namespace {

// The noise is drawn even when `noisePixels` is 0, so the same seed gives the same points at any
// noise level. Half a pixel becomes 0.5 / 500 = 0.001 in normalised units.
Eigen::Vector2d noisyProjection(Random &random, const Eigen::Vector3d &cameraPoint, double noisePixels) {
    const Eigen::Vector2d noise(random.normal(), random.normal());
    return cameraPoint.hnormalized() + noise * (noisePixels / FOCAL_LENGTH_PIXELS);
}

Eigen::Vector3d pointInView(Random &random) {
    return {random.uniform(-2.5, 2.5), random.uniform(-2, 2), random.uniform(4, 8)};
}

} // namespace

AbsoluteScene makeAbsoluteScene(Random &random, int count, double noisePixels) {
    AbsoluteScene scene;
    // Up to 135 degrees: rotations near 180 degrees have no finite Cayley
    // parameters, which the least-squares solver works in.
    scene.pose.rotation = random.rotation(0.75 * M_PI);
    scene.pose.translation = random.vector(-3, 3);
    for (int i = 0; i < count; ++i) {
        const Eigen::Vector3d cameraPoint = pointInView(random);
        // The inverse of Pose::apply(), so applying the true pose to `world` gives `cameraPoint`
        // back.
        const Eigen::Vector3d world = scene.pose.rotation.transpose() * (cameraPoint - scene.pose.translation);
        scene.matches.push_back({noisyProjection(random, cameraPoint, noisePixels), world});
    }
    return scene;
}

RelativeScene makeRelativeScene(Random &random, int count, double noisePixels) {
    RelativeScene scene;
    scene.rotation = random.rotation(0.3);
    // The first component stays between 0.7 and 1.3 before scaling, so the vector cannot be zero.
    // Unit length is used because image pairs do not reveal the scale.
    scene.position = (Eigen::Vector3d(1, 0.2, 0.1) + 0.3 * random.vector(-1, 1)).normalized();
    for (int i = 0; i < count; ++i) {
        const Eigen::Vector3d first = pointInView(random);
        const Eigen::Vector3d second = scene.rotation * (first - scene.position);
        scene.matches.push_back(
            {noisyProjection(random, first, noisePixels), noisyProjection(random, second, noisePixels)});
    }
    return scene;
}

namespace {

Eigen::Vector2d randomImagePoint(Random &random) { return {random.uniform(-0.6, 0.6), random.uniform(-0.5, 0.5)}; }

} // namespace

void corruptAbsolute(Random &random, int count, AbsoluteScene *scene) {
    // The scene stores a translation, but this pose type takes the camera centre.
    consensus::CalibratedAbsolutePose truth{scene->pose.rotation, scene->pose.centre()};
    for (int i = 0; i < count; ++i) {
        auto &match = scene->matches[i];
        do {
            match.feature = randomImagePoint(random);
        } while (consensus::absolutePoseError(match, truth) < 1e-2);
    }
}

void corruptRelative(Random &random, int count, RelativeScene *scene) {
    consensus::RelativePose truth;
    truth.rotation = scene->rotation;
    truth.position = scene->position;
    // Follows from second = rotation * (first - position): the product second · E · first is then
    // zero for a clean match.
    truth.essentialMatrix = scene->rotation * crossMatrix(scene->position);
    for (int i = 0; i < count; ++i) {
        auto &match = scene->matches[i];
        // A random point can fall near the epipolar line and still fit, so it is redrawn until the
        // error is large enough. `count` must not exceed the number of matches.
        do {
            match.point2 = randomImagePoint(random);
        } while (consensus::relativePoseError(match, truth) < 1e-3);
    }
}

} // namespace test_scene
