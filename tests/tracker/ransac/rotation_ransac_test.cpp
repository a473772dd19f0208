/*
 * Tests the estimation of a pure rotation between two sets of image points, and the fit of a
 * rotation to ray pairs beneath it. RayPairs projects rays before and after a known motion into
 * pixels, run unprojects and estimates through RotRansac, and the returned Estimate is compared
 * with labels built by inliersExcept. Index i means the same track in the previous points, the
 * current points and the statuses. The random engine is passed by reference, so some tests also
 * check how many numbers an estimation consumed.
 */
#include "tracker/ransac/rotation_ransac.h"

#include "parameters/parameters.h"
#include "track_scene.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

namespace {

using tracker::Feature;
using tracker::RotRansac;

const Eigen::Vector3d CENTRE_RAY = Eigen::Vector3d::UnitZ();

// The axis may have any length except zero, because it is normalised here; AngleAxisd itself
// expects a unit axis.
Eigen::Matrix3d rotationAbout(const Eigen::Vector3d &axis, double degrees) {
    return Eigen::AngleAxisd(degrees * M_PI / 180, axis.normalized()).toRotationMatrix();
}

// Image points of ray pairs (previous ray, current ray) in the test camera.
struct RayPairs {
    std::unique_ptr<tracker::Camera> camera = track_scene::pinhole();
    std::vector<Feature::Point> previous, current;

    // Both lists grow together, which keeps them equally long and aligned by index.
    void add(const Eigen::Vector3d &before, const Eigen::Vector3d &after) {
        previous.push_back(pixel(before));
        current.push_back(pixel(after));
    }
    // Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and does not compile in a
    // function that has one. The point is rounded to float, so a ray recovered from it differs
    // slightly from the original.
    Feature::Point pixel(const Eigen::Vector3d &ray) const {
        Eigen::Vector2d p;
        EXPECT_TRUE(camera->rayToPixel(ray, p));
        return {static_cast<float>(p.x()), static_cast<float>(p.y())};
    }
};

// `count` rays spread over the image, each with its image under `rotation`.
RayPairs rotatedRays(const Eigen::Matrix3d &rotation, int count) {
    RayPairs pairs;
    // The fixed seed makes each call with the same arguments return the same pairs.
    track_scene::Random random(11);
    for (int i = 0; i < count; ++i) {
        const Eigen::Vector3d ray(random.uniform(-0.4, 0.4), random.uniform(-0.3, 0.3), 1);
        pairs.add(ray, rotation * ray);
    }
    return pairs;
}

struct Estimate {
    std::vector<std::int32_t> statuses;
    // Starts at a count that no test here expects, so an estimate that left it unwritten would be
    // noticed.
    std::uint64_t inlierCount = 99;
};

// Without a camera argument the points are unprojected by the camera that projected them. Passing
// another one changes only the unprojection, as the points are already fixed.
Estimate run(const RayPairs &pairs, const odometry::Parameters &parameters, std::mt19937 &engine,
             const tracker::Camera *camera = nullptr) {
    const auto ransac = RotRansac::build(parameters);
    Estimate e;
    const tracker::Camera &model = camera ? *camera : *pairs.camera;
    ransac->estimate(pairs.previous, pairs.current, model, model, e.statuses, e.inlierCount, engine);
    return e;
}

std::vector<std::int32_t> inliersExcept(std::size_t n, std::vector<std::size_t> outliers) {
    std::vector<std::int32_t> statuses(n, Feature::TRACKED);
    for (const std::size_t i : outliers) statuses[i] = Feature::OUTLIER;
    return statuses;
}

TEST(RotationRansac, TwoTracksStopAfterTheFirstProperSample) {
    const RayPairs pairs = rotatedRays(rotationAbout({0.1, 1, 0}, 4), 2);
    odometry::Parameters parameters;
    std::mt19937 engine(4649);
    // The copy is taken before the run and replays the draws: two numbers per sample, reduced
    // modulo 2, and drawn again while both name the same track. As both tracks fit the first
    // proper sample, nothing is left to improve and sampling ends there.
    std::mt19937 expected = engine;
    // Draws until the first pair of different indices, and not one more.
    for (bool done = false; !done;) done = expected() % 2 != expected() % 2;
    const Estimate e = run(pairs, parameters, engine);
    EXPECT_EQ(e.statuses, inliersExcept(2, {}));
    EXPECT_EQ(e.inlierCount, 2u);
    // Engine equality compares the whole state, so a single draw more or less would fail.
    EXPECT_TRUE(engine == expected);
}

TEST(RotationRansac, LabelsOutliersBeyondTheThresholdAngle) {
    const Eigen::Matrix3d rotation = rotationAbout({0.3, 1, 0.2}, 6);
    RayPairs pairs = rotatedRays(rotation, 40);
    // Current rays turned away by 0.3° and 0.15° (outliers at 0.1°) and by
    // 0.05° (an inlier).
    const std::pair<std::size_t, double> offsets[] = {{5, 0.3}, {17, 0.15}, {30, 0.05}};
    for (const auto &[i, degrees] : offsets) {
        Eigen::Vector3d before;
        // The ray is taken from the stored float pixel and not from the generator, so the rounding
        // of the previous point does not add to the small angles tested here.
        ASSERT_TRUE(pairs.camera->pixelToRay(Eigen::Vector2d(pairs.previous[i].x, pairs.previous[i].y), before));
        const Eigen::Vector3d after = rotation * before;
        // The cross product gives an axis perpendicular to the ray, so the ray moves by the full
        // angle. About a slanted axis it would move by less, and 0.15 degrees could slip under the
        // threshold.
        pairs.current[i] = pairs.pixel(rotationAbout(after.cross(Eigen::Vector3d::UnitX()), degrees) * after);
    }
    odometry::Parameters parameters;
    std::mt19937 engine(4649);
    const Estimate e = run(pairs, parameters, engine);
    EXPECT_EQ(e.statuses, inliersExcept(40, {5, 17}));
    EXPECT_EQ(e.inlierCount, 38u);
}

TEST(RotationRansac, FinalLabelsComeFromTheRotationRefittedOnAllInliers) {
    // With no sampling the rotation comes from tracks 0 and 1, which are off
    // the true rotation by 0.05° about x. Track 2 is 0.08° off the true
    // rotation the other way: an outlier of the sample's rotation (0.13°),
    // an inlier of the rotation refitted on the other tracks.
    const Eigen::Matrix3d truth = rotationAbout({0, 1, 0}, 5);
    const Eigen::Vector3d xAxis = Eigen::Vector3d::UnitX();
    RayPairs pairs;
    // Applying the small turn first and the true rotation afterwards leaves the angle between the
    // two results at the size of the small turn.
    const Eigen::Matrix3d sampleRotation = truth * rotationAbout(xAxis, 0.05);
    pairs.add(Eigen::Vector3d(0.3, 0.2, 1), sampleRotation * Eigen::Vector3d(0.3, 0.2, 1));
    pairs.add(Eigen::Vector3d(-0.3, -0.1, 1), sampleRotation * Eigen::Vector3d(-0.3, -0.1, 1));
    // The centre ray is perpendicular to the x axis, so the two opposite turns add up fully: 0.05
    // + 0.08 = 0.13 degrees.
    pairs.add(CENTRE_RAY, truth * rotationAbout(xAxis, -0.08) * CENTRE_RAY);
    track_scene::Random random(5);
    for (int i = 0; i < 30; ++i) {
        const Eigen::Vector3d ray(random.uniform(-0.3, 0.3), random.uniform(-0.3, 0.3), 1);
        // These thirty exact tracks are at most 0.05 degrees from the sample's rotation and so
        // count as its inliers. They outweigh the two shifted tracks in the refit, which ends up
        // near the true rotation and brings track 2 back under 0.1 degrees.
        pairs.add(ray, truth * ray);
    }
    odometry::Parameters parameters;
    parameters.tracker.rotationRansacIterations = 0;
    std::mt19937 engine(1);
    // With zero iterations nothing may be drawn, which the comparison at the end confirms.
    const std::mt19937 untouched = engine;
    const Estimate e = run(pairs, parameters, engine);
    EXPECT_EQ(e.statuses, inliersExcept(33, {}));
    EXPECT_EQ(e.inlierCount, 33u);
    EXPECT_TRUE(engine == untouched);
}

// A camera that fails to unproject the left part of the image but still
// writes a ray there, one that happens to fit the motion perfectly.
class LeftBlindCamera : public tracker::Camera {
public:
    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        // The ray is filled in even where the return value is false, so code that ignored the
        // return value would see a perfect inlier.
        inner->pixelToRay(pixel, ray);
        return pixel.x() >= 100;
    }
    bool isValidPixel(const Eigen::Vector2d &pixel) const override { return pixel.x() >= 100; }
    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, Jacobian *jacobian) const override {
        return inner->rayToPixel(ray, pixel, jacobian);
    }
    double focalLength() const override { return inner->focalLength(); }
    void imageSize(int &width, int &height) const override { inner->imageSize(width, height); }
    Parameters parameters() const override { return inner->parameters(); }
    Eigen::Matrix3d rotation() const override { return inner->rotation(); }

private:
    std::unique_ptr<tracker::Camera> inner = track_scene::pinhole();
};

TEST(RotationRansac, PointsWithoutARayAreOutliers) {
    RayPairs pairs = rotatedRays(rotationAbout({0, 1, 0}, 3), 20);
    const Eigen::Matrix3d rotation = rotationAbout({0, 1, 0}, 3);
    const Eigen::Vector3d leftRay(-0.5, 0, 1);
    // Makes sure that the extra track's previous point falls into the blind part; otherwise the
    // test would prove nothing.
    ASSERT_LT(pairs.pixel(leftRay).x, 100);
    pairs.add(leftRay, rotation * leftRay);
    const LeftBlindCamera camera;
    odometry::Parameters parameters;
    std::mt19937 engine(4649);
    const Estimate e = run(pairs, parameters, engine, &camera);
    // Track 20, added last, is the outlier although its ray fits the motion: the failed
    // unprojection decides.
    EXPECT_EQ(e.statuses, inliersExcept(21, {20}));
    EXPECT_EQ(e.inlierCount, 20u);
}

TEST(RotationRansac, FitsProperRotationsAlsoToMirroredRays) {
    // Rays mirrored in the image plane: the unconstrained fit is a reflection.
    const tracker::RayList previous = {{0.3f, 0.1f, 1}, {-0.2f, 0.4f, 1}, {0.1f, -0.3f, 1}, {0, 0, 1}};
    tracker::RayList current;
    // Flipping z is a reflection with determinant -1, which no rotation can reproduce.
    for (const Eigen::Vector3f &ray : previous) current.push_back(Eigen::Vector3f(ray.x(), ray.y(), -ray.z()));
    const Eigen::Matrix3f rotation = tracker::fitRotation(previous, current, {0, 1, 2, 3});
    // Determinant 1 together with an orthonormal matrix is what separates a rotation from a
    // reflection.
    EXPECT_NEAR(rotation.determinant(), 1.0f, 1e-5f);
    EXPECT_LT((rotation * rotation.transpose() - Eigen::Matrix3f::Identity()).norm(), 1e-5f);

    const Eigen::Matrix3d truth = rotationAbout({1, -2, 0.5}, 20);
    current.clear();
    for (const Eigen::Vector3f &ray : previous) current.push_back((truth.cast<float>() * ray));
    // The index list picks the pairs to fit. Two rays that are not parallel are enough to fix a
    // rotation, so tracks 1 and 3 alone must recover it.
    EXPECT_LT((tracker::fitRotation(previous, current, {1, 3}) - truth.cast<float>()).norm(), 1e-5f);
}

} // namespace
