// Triangulator: map points written with their descriptors, monocular
// triangulation between two key frames of a synthetic scene, and stereo and
// depth triangulation on rendered image pairs and depth images.

#include "slam/mapping/triangulator.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_camera.h"
#include "slam/mapping/create_map_point.h"
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/frame/image.h"

#include "support/synthetic_images.h"
#include "tracker/frame/frame_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using TriangulatorDescriptor = std::array<std::uint8_t, 32>;

// The layout's frames and the map's camera models both take these values, so a change here moves
// both together. The principal point is (160, 100), and the image spans |x/z| up to 0.8 and |y/z|
// up to 0.5.
constexpr int TRI_WIDTH = 320, TRI_HEIGHT = 200;
constexpr double TRI_FOCAL = 200.0;
// In metres. With the focal length of 200 it gives a disparity of 200 * 0.1 / z pixels, which is
// 10 pixels at 2 m.
constexpr double TRI_BASELINE = 0.1;

// The array holds fx, fy, cx, cy in that order, and the last argument is its length, so the two
// have to change together.
std::unique_ptr<slam::Camera::Model> triangulatorPinhole() {
    const double pinhole[] = {TRI_FOCAL, TRI_FOCAL, TRI_WIDTH / 2.0, TRI_HEIGHT / 2.0};
    return slam::Camera::Model::create(1, pinhole, 4);
}

// Projects a point given in camera coordinates. It neither checks the image bounds nor guards
// against z = 0, so callers pass points in front of the camera and test the bounds themselves. For
// example (0.5, 0, 2) lands at 200 * 0.25 + 160 = 210, 100.
Eigen::Vector2f triangulatorPixelOf(const Eigen::Vector3d &p) {
    return Eigen::Vector2f(float(TRI_FOCAL * p.x() / p.z() + TRI_WIDTH / 2.0),
                           float(TRI_FOCAL * p.y() / p.z() + TRI_HEIGHT / 2.0));
}

// Two independent draws of 256 random bits differ in about 128 of them, so key points of different
// scene points are far apart in descriptor distance and a match is unambiguous.
TriangulatorDescriptor randomTriangulatorDescriptor(std::mt19937 &random) {
    // Drawn as int and narrowed afterwards, because the standard distribution does not accept an
    // 8-bit integer type.
    std::uniform_int_distribution<int> byte(0, 255);
    TriangulatorDescriptor d;
    for (auto &b : d) b = std::uint8_t(byte(random));
    return d;
}

// Returns a copy at a Hamming distance equal to the number of distinct bits listed. Indices run
// from 0 to 255; bit 13, for instance, is bit 5 of byte 1. The flip is an exclusive or, so listing
// a bit twice restores it.
TriangulatorDescriptor withFlippedBits(TriangulatorDescriptor d, const std::vector<int> &bits) {
    for (int b : bits) d[std::size_t(b / 8)] ^= std::uint8_t(1 << (b % 8));
    return d;
}

// Adds a key point with one descriptor. The order matters: a descriptor belongs to the key point
// added last, which also lets a caller append further descriptors to the same key point
// afterwards.
void addTriangulatorKeyPoint(slam::KeyPointsWithDescriptors &keyPoints, const Eigen::Vector2f &pixel,
                             const TriangulatorDescriptor &descriptor, int octave = 0) {
    slam::KeyPointsWithDescriptors::KeyPoint keyPoint;
    keyPoint.x = pixel.x();
    keyPoint.y = pixel.y();
    keyPoints.addKeyPoint(keyPoint);
    keyPoints.addDescriptor(descriptor.data(), 32, octave, 0.0f);
}

// A map with cameras 0 and 1 (camera 1 TRI_BASELINE to the right of camera
// 0), and the layout a triangulator is built from.
struct TriangulatorMap {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::build();
    // Handed to the triangulator by reference and advanced as points are created, so this struct
    // has to outlive the triangulator. Starting at 100 keeps new ids clear of the small ids that
    // tests assign by hand.
    unsigned nextMapPointId = 100;
    // These point into the map, which owns the cameras. camera0 is still used after camera 1 has
    // been added, so the code relies on the map keeping camera addresses stable.
    slam::Camera *camera0 = nullptr, *camera1 = nullptr;
    test::SetBuilder layout;

    TriangulatorMap() {
        camera0 = &map->addCamera(0);
        camera0->model = triangulatorPinhole();
        camera1 = &map->addCamera(1);
        camera1->model = triangulatorPinhole();
        // A camera pose takes key frame coordinates to camera coordinates, hence the minus sign:
        // the camera centre at x = +0.1 maps to 0.
        camera1->pose = util::SE3d::fromTranslationQuaternion({-TRI_BASELINE, 0, 0}, Eigen::Quaterniond::Identity());
    }

    // Two grey frames with pinhole cameras; `overlapFraction` > 0 gives
    // adjacent-pair overlap rectangles of that fraction.
    void buildLayout(std::vector<std::shared_ptr<util::Bitmap>> bitmaps, float overlapFraction = -1.0f) {
        // The overlap settings have to be in place before layout.build() runs below. A fraction of
        // zero or less leaves the parameters at their defaults.
        if (overlapFraction > 0.0f) {
            layout.parameters.tracker.cameraOverlapMode =
                odometry::ParametersTracker::CameraOverlapMode::ADJACENT_PAIRS;
            layout.parameters.tracker.cameraOverlapFraction = overlapFraction;
        }
        for (auto &bitmap : bitmaps) layout.add(bitmap).camera = test::pinhole(TRI_WIDTH, TRI_HEIGHT, TRI_FOCAL);
        layout.build();
    }

    // Reads layout.set, so buildLayout has to run first. The settings are passed in here, which is
    // why tests fill them in before this call.
    std::unique_ptr<slam::Triangulator> triangulator(const slam::TriangulatorSettings &settings) {
        return slam::Triangulator::build(layout.set, nextMapPointId, settings, parameters);
    }
};

TEST(CreateMapPoint, PlacesThePointAndKeepsEveryDescriptorWithItsScale) {
    // Uses a key frame that is both moved and turned, and the camera with an offset, so a
    // transform left out or applied in the wrong order shifts the expected position.
    TriangulatorMap scene;
    slam::KeyFrame &keyFrame = scene.map->addKeyFrame(3);
    keyFrame.pose = util::SE3d::fromTranslationQuaternion(
        {1, 2, 3}, Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ())));
    std::mt19937 random(3);
    const TriangulatorDescriptor a = randomTriangulatorDescriptor(random), b = randomTriangulatorDescriptor(random);
    slam::KeyPointsWithDescriptors keyPoints;
    // A decoy at index 0 with the same first descriptor. The call below asks for index 1, so using
    // the wrong key point would show up as one stored descriptor instead of two.
    addTriangulatorKeyPoint(keyPoints, {5, 5}, a);
    addTriangulatorKeyPoint(keyPoints, {50, 60}, a, 0);
    // Attaches to the key point added just before, giving it two descriptors at octaves 0 and 2.
    // With a scale factor of 1.2 their scales are 1 and 1.44.
    keyPoints.addDescriptor(b.data(), 32, 2, 0.0f);

    const Eigen::Vector3d inCamera(0.3, -0.4, 1.2); // 1.3 m from camera 1's centre
    slam::Observation &observation = slam::createMapPoint(*scene.map, scene.nextMapPointId, 1.2f, keyFrame,
                                                          scene.camera1->pose, inCamera, keyPoints, 1, 400.0f);
    // The point takes the counter's value, 100, and the counter moves on to the next free id.
    EXPECT_EQ(scene.nextMapPointId, 101u);
    EXPECT_EQ(observation.mapPointId, 100);
    // The observation is registered with the key frame but holds no measurements; adding those is
    // left to the caller.
    EXPECT_TRUE(observation.measurements.empty());
    EXPECT_TRUE(scene.map->hasObservation(3, 100));

    // Camera to key frame first, then key frame to world. Its translation is the camera centre in
    // the world, from which the viewing direction below is measured.
    const util::SE3d cameraToWorld = keyFrame.pose * scene.camera1->pose.inverse();
    const Eigen::Vector3d position = scene.map->mapPoint(100).position;
    EXPECT_LT((position - cameraToWorld * inCamera).norm(), 1e-12);
    const Eigen::Vector3f direction = (position - cameraToWorld.translation()).normalized().cast<float>();

    std::vector<std::pair<float, TriangulatorDescriptor>> stored;
    for (const slam::DescriptorObservationView &o : scene.map->descriptorObservations(100)) {
        // The first three values are the unit viewing direction from the camera centre to the
        // point, in world axes. They are stored as floats, hence a looser tolerance than for the
        // position.
        EXPECT_LT((Eigen::Vector3f(o.values[0], o.values[1], o.values[2]) - direction).norm(), 1e-6f);
        EXPECT_EQ(o.values[3], 0.0f);
        TriangulatorDescriptor bytes;
        std::copy(o.descriptor(), o.descriptor() + 32, bytes.begin());
        stored.emplace_back(o.values[4], bytes);
    }
    ASSERT_EQ(stored.size(), 2u);
    // The fifth value is log(scale * distance / focal length): log(1.3 / 400) is about -5.729 at
    // octave 0, and octave 2 adds log(1.44), giving about -5.364. A fixed order is expected too,
    // with descriptors stored as they were added.
    EXPECT_NEAR(stored[0].first, std::log(1.3 / 400.0), 1e-6);
    EXPECT_NEAR(stored[1].first, std::log(1.44 * 1.3 / 400.0), 1e-6);
    EXPECT_EQ(stored[0].second, a);
    EXPECT_EQ(stored[1].second, b);
}

// Two key frames of camera 0: the previous one (id 1) at the origin and the
// new pending one (id 2) moved by `baseline` along x and turned slightly;
// points at 1.8 to 2.2 m seen by both, with the same descriptor in both
// images up to a few bits.
struct TriangulatorMonoScene : TriangulatorMap {
    // Both poses take camera coordinates to world coordinates. They repeat what the map's key
    // frames hold, so a test that changes one has to change the other as well.
    util::SE3d previousPose, currentPose;
    // Entry i is the true position behind key point i of both key point sets, as long as a test
    // does not rebuild those sets.
    std::vector<Eigen::Vector3d> truth;
    slam::KeyPointsWithDescriptors previousKeyPoints, keyPoints;

    explicit TriangulatorMonoScene(double baseline, int pointCount = 120) {
        buildLayout({test::greyBitmap(TRI_WIDTH, TRI_HEIGHT)});
        previousPose = util::SE3d();
        currentPose = util::SE3d::fromTranslationQuaternion(
            {baseline, 0.02, 0}, Eigen::Quaterniond(Eigen::AngleAxisd(0.03, Eigen::Vector3d(0.2, 1, 0).normalized())));
        map->addKeyFrame(1).pose = previousPose;
        // The new key frame is still pending in the map, and tests can reach it again through
        // newKeyFrame().
        map->beginNewKeyFrame(2).pose = currentPose;
        std::mt19937 random(11);
        std::uniform_real_distribution<double> x(20, TRI_WIDTH - 20), y(20, TRI_HEIGHT - 20), z(1.8, 2.2);
        std::uniform_int_distribution<int> bit(0, 255);
        // Draws a pixel and a depth in the previous image, lifts them to a 3D point and keeps it
        // if the new key frame sees it too. Rejected draws are repeated, so the scene ends up with
        // exactly pointCount points. Both key point sets and truth grow in the same step, which
        // keeps their indices aligned.
        while (int(truth.size()) < pointCount) {
            const double depth = z(random);
            const Eigen::Vector3d p((x(random) - TRI_WIDTH / 2.0) / TRI_FOCAL * depth,
                                    (y(random) - TRI_HEIGHT / 2.0) / TRI_FOCAL * depth, depth);
            const Eigen::Vector3d inCurrent = currentPose.inverse() * p;
            const Eigen::Vector2f pixel = triangulatorPixelOf(inCurrent);
            if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() >= TRI_WIDTH || pixel.y() >= TRI_HEIGHT) continue;
            const TriangulatorDescriptor d = randomTriangulatorDescriptor(random);
            addTriangulatorKeyPoint(previousKeyPoints, triangulatorPixelOf(p), d);
            // The three drawn bits may coincide, and equal ones cancel in pairs, so the two
            // descriptors differ by either 3 bits or 1. That is tiny next to the roughly 128 bits
            // between unrelated points.
            addTriangulatorKeyPoint(keyPoints, pixel, withFlippedBits(d, {bit(random), bit(random), bit(random)}));
            truth.push_back(p);
        }
    }

    // Goes from the previous camera to the world and on into the current camera. It is computed on
    // each call, so it follows a test's later change to currentPose.
    util::SE3d previousToCurrent() const { return currentPose.inverse() * previousPose; }

    int triangulate(slam::Triangulator &triangulator, int previousKeyFrameId = 1) {
        return triangulator.triangulateMono(*map, *camera0, float(TRI_FOCAL), previousKeyFrameId, 2, previousKeyPoints,
                                            keyPoints, previousToCurrent());
    }

    // The key point of the new key frame that a point's first measurement is.
    int keyPointOf(int mapPointId) const {
        // The exact float comparison works because a measurement carries the key point's pixel
        // unchanged. If two key points shared a pixel, the lower index would be returned; -1 means
        // that none matches.
        const auto &m = map->observation(2, mapPointId).measurements.at(0);
        for (std::size_t i = 0; i < keyPoints.size(); ++i)
            if (keyPoints.keyPoint(i).x == m.x && keyPoints.keyPoint(i).y == m.y) return int(i);
        return -1;
    }
};

TEST(TriangulateMono, RecoversPointsOfTwoKeyFramesThirtyCentimetresApart) {
    TriangulatorMonoScene scene(0.3);
    auto triangulator = scene.triangulator(slam::TriangulatorSettings());
    const int created = scene.triangulate(*triangulator);
    // Ids are handed out without gaps: the counter moves by exactly the number of points reported.
    EXPECT_EQ(scene.nextMapPointId, 100u + unsigned(created));
    // At least 96 of the 120 points. Some loss is accepted, since a point may be dropped by
    // matching or by the error checks.
    EXPECT_GE(created, int(scene.truth.size()) * 8 / 10) << "of " << scene.truth.size();
    int checked = 0;
    for (const slam::MapPoint &point : scene.map->mapPoints()) {
        const int i = scene.keyPointOf(point.id);
        ASSERT_GE(i, 0);
        const Eigen::Vector3d &truth = scene.truth[std::size_t(i)];
        // The bound is relative to the distance from the origin, about 10 cm for a point 2 m away,
        // because depth error grows with distance.
        EXPECT_LT((point.position - truth).norm(), 0.05 * truth.norm()) << point.id;
        // Seen by both key frames, flag 0, depths along each camera's ray.
        const slam::Observation &current = scene.map->observation(2, point.id);
        const slam::Observation &previous = scene.map->observation(1, point.id);
        EXPECT_FALSE(current.useDepth);
        EXPECT_FALSE(previous.useDepth);
        // The observation's depth is the length of the ray from the camera centre, not the z
        // coordinate. The two differ increasingly towards the image corners.
        EXPECT_NEAR(current.depth, (scene.currentPose.inverse() * point.position).norm(), 1e-4);
        EXPECT_NEAR(previous.depth, point.position.norm(), 1e-4);
        ASSERT_EQ(previous.measurements.size(), 1u);
        // Key point i of one image belongs to key point i of the other, so equal indices show that
        // the right pair was matched, not merely that some plausible point came out.
        EXPECT_EQ(previous.measurements[0].x, scene.previousKeyPoints.keyPoint(std::size_t(i)).x);
        ++checked;
    }
    // The loop walks the whole map, so this also shows that no point exists beyond those reported.
    EXPECT_EQ(checked, created);
}

TEST(TriangulateMono, PointsTheKeyFramesAlreadyObserveAreLeftAlone) {
    // The new key frame already sees points 1 and 2 (ids the search's own
    // depth hypotheses also take) with descriptors of its key points.
    TriangulatorMonoScene scene(0.3, 40);
    // Well away from the scene's 1.8 to 2.2 m depths, so a position overwritten by triangulation
    // could not pass for the original.
    const std::vector<Eigen::Vector3d> positions = {{0.5, 0.5, 7}, {-1, 0, 9}};
    for (int id : {1, 2}) {
        scene.map->addMapPoint(id).position = positions[std::size_t(id - 1)];
        scene.map->addObservation(2, id).depth = 3.0f;
        // The id doubles as a key point index here: points 1 and 2 get the descriptors of key
        // points 1 and 2, which makes them perfect matches for the new key frame.
        const auto range = scene.keyPoints.descriptorRange(std::size_t(id));
        scene.map->addDescriptorObservation(id, slam::DescriptorObservationBase{}, range.begin.bytes, 32);
    }
    auto triangulator = scene.triangulator(slam::TriangulatorSettings());
    const int created = scene.triangulate(*triangulator);
    EXPECT_GE(created, 30);
    // The two existing points plus the created ones make up the map, so neither was removed and no
    // unreported point appeared.
    EXPECT_EQ(scene.map->mapPointCount(), std::size_t(created) + 2);
    for (int id : {1, 2}) {
        EXPECT_EQ(scene.map->mapPoint(id).position, positions[std::size_t(id - 1)]);
        // Together with the checks around it, this shows that nothing was merged into the old
        // points: no extra descriptor, no changed depth, and no observation added from the
        // previous key frame.
        EXPECT_EQ(scene.map->descriptorObservations(id).size(), 1u);
        EXPECT_EQ(scene.map->observation(2, id).depth, 3.0f);
        EXPECT_EQ(scene.map->observingKeyFrames(id).size(), 1u);
    }
}

TEST(TriangulateMono, NoBaselineCreatesNothing) {
    TriangulatorMonoScene scene(0.0);
    // Turned, but not moved: the camera centre stays.
    scene.currentPose = util::SE3d::fromTranslationQuaternion(
        {0, 0, 0}, Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY())));
    // The constructor leaves a 2 cm offset in y even for a baseline of 0, so the pose is replaced
    // outright. The pending key frame in the map needs the same pose as the scene, since
    // triangulation receives the relative pose from one and the map from the other.
    scene.map->newKeyFrame()->pose = scene.currentPose;
    auto triangulator = scene.triangulator(slam::TriangulatorSettings());
    EXPECT_EQ(scene.triangulate(*triangulator), 0);
    // An attempt that fails must not use up an id.
    EXPECT_EQ(scene.nextMapPointId, 100u);
    EXPECT_EQ(scene.map->mapPointCount(), 0u);
}

TEST(TriangulateMono, WithoutAPreviousKeyFrameOnlyTheNewOneObserves) {
    TriangulatorMonoScene scene(0.3, 30);
    auto triangulator = scene.triangulator(slam::TriangulatorSettings());
    // Key frame 1 stays in the map and its key points are still passed in, so points can be
    // triangulated. The id of -1 says that there is no previous key frame to record observations
    // in.
    ASSERT_GT(scene.triangulate(*triangulator, -1), 0);
    for (const slam::MapPoint &point : scene.map->mapPoints()) {
        EXPECT_EQ(scene.map->observingKeyFrames(point.id).size(), 1u);
        EXPECT_TRUE(scene.map->hasObservation(2, point.id));
    }
    EXPECT_TRUE(scene.map->observedMapPointIds(1).empty());
}

TEST(TriangulateMono, KeyPointsSharedByTwoMatchesKeepTheNearerDescriptor) {
    // One new key point and two previous key points on the same pixel;
    // descriptor distances 5 and 2, then 3 and 3 (the earlier key point wins).
    struct Case {
        std::vector<int> firstBits, secondBits;
        int expectedPrevious;
    };
    // The nearer descriptor comes second in the first case and first in the next, so neither a
    // first-wins nor a last-wins rule passes both. The tie shows that a later candidate has to be
    // strictly nearer to replace an earlier one.
    const std::vector<Case> cases = {
        {{1, 2, 3, 4, 5}, {6, 7}, 1},
        {{8, 9}, {10, 11, 12, 13, 14}, 0},
        {{1, 2, 3}, {4, 5, 6}, 0},
    };
    for (const Case &c : cases) {
        TriangulatorMonoScene scene(0.3, 1);
        std::mt19937 random(5);
        const TriangulatorDescriptor d = randomTriangulatorDescriptor(random);
        // The pixel is copied out before the key points are cleared, so the rebuilt ones still fit
        // the scene's geometry.
        const Eigen::Vector2f previousPixel(scene.previousKeyPoints.keyPoint(0).x,
                                            scene.previousKeyPoints.keyPoint(0).y);
        scene.previousKeyPoints.clear();
        addTriangulatorKeyPoint(scene.previousKeyPoints, previousPixel, withFlippedBits(d, c.firstBits));
        // Half a pixel lower: close enough to triangulate equally well, yet its y tells the two
        // candidates apart in the final check.
        addTriangulatorKeyPoint(scene.previousKeyPoints, previousPixel + Eigen::Vector2f(0, 0.5f),
                                withFlippedBits(d, c.secondBits));
        const Eigen::Vector2f pixel(scene.keyPoints.keyPoint(0).x, scene.keyPoints.keyPoint(0).y);
        scene.keyPoints.clear();
        addTriangulatorKeyPoint(scene.keyPoints, pixel, d);
        auto triangulator = scene.triangulator(slam::TriangulatorSettings());
        // Two previous key points compete for one new key point, and exactly one map point may
        // come of it.
        ASSERT_EQ(scene.triangulate(*triangulator), 1);
        const int id = scene.map->mapPoints().begin()->id;
        EXPECT_EQ(scene.map->observation(1, id).measurements.at(0).y,
                  scene.previousKeyPoints.keyPoint(std::size_t(c.expectedPrevious)).y);
    }
}

// The mirror image of the test above: here two new key points compete for one previous key point,
// at distances 4 and 1, so the second has to win although the first was there earlier.
TEST(TriangulateMono, NewKeyPointsSharingAPreviousOneKeepTheNearerDescriptor) {
    TriangulatorMonoScene scene(0.3, 1);
    std::mt19937 random(6);
    const TriangulatorDescriptor d = randomTriangulatorDescriptor(random);
    scene.previousKeyPoints.clear();
    // The previous key frame sits at the origin, so the true world position can be projected
    // directly without a transform.
    addTriangulatorKeyPoint(scene.previousKeyPoints, triangulatorPixelOf(scene.truth[0]), d);
    const Eigen::Vector2f pixel(scene.keyPoints.keyPoint(0).x, scene.keyPoints.keyPoint(0).y);
    scene.keyPoints.clear();
    addTriangulatorKeyPoint(scene.keyPoints, pixel, withFlippedBits(d, {1, 2, 3, 4}));
    addTriangulatorKeyPoint(scene.keyPoints, pixel + Eigen::Vector2f(0.5f, 0), withFlippedBits(d, {5}));
    auto triangulator = scene.triangulator(slam::TriangulatorSettings());
    ASSERT_EQ(scene.triangulate(*triangulator), 1);
    EXPECT_EQ(scene.keyPointOf(scene.map->mapPoints().begin()->id), 1);
}

TEST(TriangulateMono, ErrorBoundRejectsInconsistentPairs) {
    // The new key point 3 pixels (0.015 normalised) off its true place: a
    // bound of 0.005 rejects it, 0.02 accepts it.
    for (const auto &[maxError, expected] : std::vector<std::pair<double, int>>{{0.005, 0}, {0.02, 1}}) {
        TriangulatorMonoScene scene(0.3, 1);
        // The cameras are moved almost entirely along x, so a shift in y runs across the epipolar
        // line. No choice of depth can absorb it, and it remains as error.
        const Eigen::Vector2f pixel(scene.keyPoints.keyPoint(0).x, scene.keyPoints.keyPoint(0).y + 3.0f);
        // Changes the pixel in place, so the key point keeps its descriptor and still matches; the
        // error bound alone decides the outcome.
        scene.keyPoints.keyPoints[0].y = pixel.y();
        slam::TriangulatorSettings settings;
        settings.maxError = maxError;
        auto triangulator = scene.triangulator(settings);
        EXPECT_EQ(scene.triangulate(*triangulator), expected) << maxError;
    }
}

// A stereo pair of one fronto-parallel textured plane at TRI_STEREO_PLANE_Z: the
// second camera sees it shifted by f b / Z pixels.
constexpr double TRI_STEREO_PLANE_Z = 2.0;

struct TriangulatorStereoScene : TriangulatorMap {
    slam::KeyFrame *keyFrame = nullptr;
    slam::KeyPointsWithDescriptors keyPoints, leftover;
    std::vector<int> newIds;

    explicit TriangulatorStereoScene(float overlapFraction = -1.0f) {
        // 200 * 0.1 / 2 = 10 pixels.
        const double disparity = TRI_FOCAL * TRI_BASELINE / TRI_STEREO_PLANE_Z;
        // Both images come from the same texture arguments apart from the shift, so a feature at x
        // = 150 in the first image appears at x = 140 in the second.
        buildLayout({test::bitmapOf(test::denseTexture(TRI_WIDTH, TRI_HEIGHT, 3)),
                     test::bitmapOf(test::denseTexture(TRI_WIDTH, TRI_HEIGHT, 3, -disparity, 0.0))},
                    overlapFraction);
        keyFrame = &map->beginNewKeyFrame(4);
        std::mt19937 random(13);
        // A grid of 14 columns (x = 30 to 290) by 8 rows (y = 30 to 170), 112 key points in all.
        // The columns at 30 and 50 matter to later tests: x = 30 lies in the band without depth,
        // and both lie outside the 0.8 overlap.
        for (int y = 30; y < TRI_HEIGHT - 20; y += 20)
            for (int x = 30; x < TRI_WIDTH - 20; x += 20)
                addTriangulatorKeyPoint(keyPoints, Eigen::Vector2f(float(x), float(y)),
                                        randomTriangulatorDescriptor(random));
    }

    int triangulate(slam::Triangulator &triangulator) {
        return triangulator.triangulateStereo(*map, layout.set, *camera0, *camera1, float(TRI_FOCAL), keyPoints,
                                              leftover, newIds, *keyFrame);
    }

    // Relative errors of the new points' depths against the plane.
    std::vector<double> depthErrors() const {
        // Reading z as depth works because the key frame's pose is left as created, so the plane
        // is at the same z in world coordinates. The errors are sorted for callers that pick
        // percentiles by index, and the list is empty if no point was created.
        std::vector<double> errors;
        for (int id : newIds) errors.push_back(std::abs(map->mapPoint(id).position.z() / TRI_STEREO_PLANE_Z - 1.0));
        std::sort(errors.begin(), errors.end());
        return errors;
    }
};

TEST(TriangulateStereo, PointsLieOnTheRenderedPlane) {
    for (const bool predict : {false, true}) {
        TriangulatorStereoScene scene;
        slam::TriangulatorSettings settings;
        // Runs the same scene with and without a predicted starting point for the flow. The prior
        // depth given below is the plane's true depth, so the prediction amounts to the correct 10
        // pixel shift.
        settings.predictStereoFlow = predict;
        settings.priorStereoDepth = TRI_STEREO_PLANE_Z;
        auto triangulator = scene.triangulator(settings);
        const int created = scene.triangulate(*triangulator);
        EXPECT_EQ(created, int(scene.newIds.size()));
        EXPECT_GE(created, int(scene.keyPoints.size()) * 9 / 10) << predict;
        const std::vector<double> errors = scene.depthErrors();
        ASSERT_FALSE(errors.empty());
        // With 112 errors these are the sorted entries 56 and 106. The list has to be non-empty,
        // which the assertion above ensures.
        const double median = errors[errors.size() / 2], percentile95 = errors[errors.size() * 95 / 100];
        EXPECT_LT(median, 0.02) << predict;
        EXPECT_LT(percentile95, 0.10) << predict;
        RecordProperty(predict ? "predictedMedianRelativeError" : "medianRelativeError", std::to_string(median));
        RecordProperty(predict ? "predicted95thPercentileRelativeError" : "percentile95RelativeError",
                       std::to_string(percentile95));
        for (int id : scene.newIds) {
            const slam::Observation &o = scene.map->observation(4, id);
            // By default the stereo result is kept as a depth beside a single measurement of the
            // first camera, and the second view is not recorded.
            EXPECT_TRUE(o.useDepth);
            ASSERT_EQ(o.measurements.size(), 1u);
            EXPECT_EQ(o.measurements[0].cameraId, 0);
            EXPECT_NEAR(o.depth, scene.map->mapPoint(id).position.norm(), 1e-5);
        }
        EXPECT_TRUE(scene.leftover.keyPoints.empty());
    }
}

TEST(TriangulateStereo, TwoViewsKeepTheSecondMeasurement) {
    TriangulatorStereoScene scene;
    slam::TriangulatorSettings settings;
    settings.stereoAsTwoViews = true;
    auto triangulator = scene.triangulator(settings);
    ASSERT_GT(scene.triangulate(*triangulator), 0);
    const double disparity = TRI_FOCAL * TRI_BASELINE / TRI_STEREO_PLANE_Z;
    for (int id : scene.newIds) {
        const slam::Observation &o = scene.map->observation(4, id);
        // With two views the second measurement carries the distance information, so the depth is
        // not flagged for use as well.
        EXPECT_FALSE(o.useDepth);
        ASSERT_EQ(o.measurements.size(), 2u);
        EXPECT_EQ(o.measurements[1].cameraId, 1);
        // The second camera is to the right, so the feature moves left by the disparity while its
        // row stays the same.
        EXPECT_NEAR(o.measurements[1].x, o.measurements[0].x - disparity, 0.3);
        EXPECT_NEAR(o.measurements[1].y, o.measurements[0].y, 0.3);
    }
}

TEST(TriangulateStereo, KeyPointsOutsideTheOverlapGoToLeftoverOnlyWithALeftoverSwitch) {
    // Adjacent-pair overlap of 0.8: the second camera covers x >= 64 of the first image.
    struct Case {
        bool localMap, mono;
    };
    for (const Case &c : std::vector<Case>{{false, false}, {true, false}, {false, true}}) {
        TriangulatorStereoScene scene(0.8f);
        slam::TriangulatorSettings settings;
        settings.leftoverForLocalMapSearch = c.localMap;
        settings.leftoverForMonoTriangulation = c.mono;
        auto triangulator = scene.triangulator(settings);
        scene.triangulate(*triangulator);
        std::size_t outside = 0;
        // The limit is 0.2 * 320 = 64, so the columns at 30 and 50 count, 16 key points in all.
        for (const auto &k : scene.keyPoints.keyPoints) outside += k.x < 0.2f * TRI_WIDTH ? 1 : 0;
        ASSERT_GT(outside, 0u);
        const bool on = c.localMap || c.mono;
        EXPECT_EQ(scene.leftover.size(), on ? outside : 0u);
        for (const auto &k : scene.leftover.keyPoints) EXPECT_LT(k.x, 0.2f * TRI_WIDTH);
        // Leftover key points keep their descriptors.
        EXPECT_EQ(scene.leftover.descriptorBytes.size(), scene.leftover.size() * 32);
        bool triedOutside = false;
        for (int id : scene.newIds) triedOutside |= scene.map->observation(4, id).measurements[0].x < 0.2f * TRI_WIDTH;
        // Without a switch, key points outside the overlap still go through stereo matching, and
        // some succeed: x = 30 appears at x = 20 in the second image. With either switch on they
        // are set aside instead, so no new point starts there.
        EXPECT_EQ(triedOutside, !on);
    }
}

// One camera frame with a depth image of z = 2 m (or as given), except for a
// band without depth on the left (x < 40).
struct TriangulatorDepthScene : TriangulatorStereoScene {
    std::shared_ptr<tracker::DepthFrame> depth;

    explicit TriangulatorDepthScene(int depthMillimetres = 2000) {
        tracker::Frame &first = *layout.set.frames[0];
        depth = tracker::DepthFrame::create(parameters);
        // One unit of the depth image is 0.001 m, so 2000 means 2 m. Both cameras are the first
        // frame's and the transform is the identity, so a depth pixel lines up with the image
        // pixel of the same coordinates.
        depth->reset(TRI_WIDTH, TRI_HEIGHT, 0.001, true, first.camera, first.camera, Eigen::Matrix4d::Identity(),
                     nullptr);
        std::shared_ptr<util::Bitmap> bitmap = test::depthBitmap(TRI_WIDTH, TRI_HEIGHT, depthMillimetres);
        // A value of 0 means no depth. This clears columns 0 to 39, which takes in the grid's
        // column at x = 30.
        bitmap->getMat()(cv::Rect(0, 0, 40, TRI_HEIGHT)).setTo(0);
        depth->setDepthBitmap(bitmap, nullptr);
        // Attaching the depth frame is what switches triangulateStereo from matching the image
        // pair to reading depths, unless a setting or the frame itself rules that out.
        first.depthFrame = depth;
    }
};

TEST(TriangulateDepth, PointsLieAtTheDepthImagesDistanceAlongTheRay) {
    TriangulatorDepthScene scene;
    auto triangulator = scene.triangulator(slam::TriangulatorSettings());
    scene.keyPoints.clear();
    std::mt19937 random(1);
    // The principal point and a corner, where distance and z differ most.
    addTriangulatorKeyPoint(scene.keyPoints, {TRI_WIDTH / 2.0f, TRI_HEIGHT / 2.0f},
                            randomTriangulatorDescriptor(random));
    // The ray through (315, 195) is (0.775, 0.475, 1) with length about 1.351, so a point at z = 2
    // is about 2.70 m away. Mixing up distance and z would put the point at z = 2.70 or 1.48, far
    // outside the tolerance.
    addTriangulatorKeyPoint(scene.keyPoints, {TRI_WIDTH - 5.0f, TRI_HEIGHT - 5.0f},
                            randomTriangulatorDescriptor(random));
    ASSERT_EQ(scene.triangulate(*triangulator), 2);
    for (int id : scene.newIds) {
        EXPECT_NEAR(scene.map->mapPoint(id).position.z(), 2.0, 2e-3) << id;
        const slam::Observation &o = scene.map->observation(4, id);
        EXPECT_TRUE(o.useDepth);
        ASSERT_EQ(o.measurements.size(), 1u);
    }
}

TEST(TriangulateDepth, MinimumDistanceExclusiveMaximumInclusive) {
    const tracker::Feature::Point pixel{100.0f, 80.0f};
    struct Case {
        bool atMinimum;
        int expected;
    };
    for (const Case &c : std::vector<Case>{{true, 0}, {false, 1}}) {
        TriangulatorDepthScene scene;
        // The limit is taken from the depth frame's own result, so the comparison meets exact
        // equality. Here the ray is (-0.3, -0.1, 1), which makes the distance about 2.098 m and
        // not the 2 m of z; the next assertion confirms that.
        const double distance = scene.depth->getDistance(pixel);
        ASSERT_GT(distance, 2.0);
        slam::TriangulatorSettings settings;
        (c.atMinimum ? settings.minDistance : settings.maxDistance) = distance;
        auto triangulator = scene.triangulator(settings);
        scene.keyPoints.clear();
        std::mt19937 random(2);
        addTriangulatorKeyPoint(scene.keyPoints, {pixel.x, pixel.y}, randomTriangulatorDescriptor(random));
        // A distance equal to the minimum is rejected and one equal to the maximum is accepted.
        EXPECT_EQ(scene.triangulate(*triangulator), c.expected) << c.atMinimum;
    }
}

TEST(TriangulateDepth, KeyPointsWithoutDepthGoToLeftoverWithASwitch) {
    for (const bool on : {false, true}) {
        TriangulatorDepthScene scene;
        slam::TriangulatorSettings settings;
        settings.leftoverForLocalMapSearch = on;
        auto triangulator = scene.triangulator(settings);
        const int created = scene.triangulate(*triangulator);
        std::size_t withoutDepth = 0;
        for (const auto &k : scene.keyPoints.keyPoints) withoutDepth += k.x < 40.0f ? 1 : 0;
        // Exact rather than a lower bound: reading depths involves no matching, so 112 - 8 = 104
        // points are expected. The 8 key points without depth do not fall back to stereo, whether
        // or not they are passed on as leftover.
        EXPECT_EQ(std::size_t(created), scene.keyPoints.size() - withoutDepth);
        EXPECT_EQ(scene.leftover.size(), on ? withoutDepth : 0u);
    }
}

TEST(TriangulateDepth, TwoViewsSwitchIgnoresTheDepthImage) {
    TriangulatorDepthScene scene;
    slam::TriangulatorSettings settings;
    // Asks for two measurements per point, which a depth image cannot supply, so the image pair is
    // used although depth is attached.
    settings.stereoAsTwoViews = true;
    auto triangulator = scene.triangulator(settings);
    ASSERT_GT(scene.triangulate(*triangulator), 0);
    // Stereo flow found the plane, and points left of x = 40 were placed too.
    bool left = false;
    for (int id : scene.newIds) {
        EXPECT_EQ(scene.map->observation(4, id).measurements.size(), 2u);
        left |= scene.map->observation(4, id).measurements[0].x < 40.0f;
    }
    // Points in the band without depth can come from stereo alone, which shows that the depth
    // image did not limit the result.
    EXPECT_TRUE(left);
}

// Depth made from the image pair itself (its first frame carries the pair's
// rectification, as for the point clouds handed to SLAM) is not taken: the
// pair is triangulated from its two views, so attaching such depth leaves the
// map points where stereo puts them. The depth here is 1 m off the plane.
TEST(TriangulateStereo, DepthMadeFromTheImagePairIsNotTaken) {
    for (const bool fromPair : {false, true}) {
        SCOPED_TRACE(fromPair ? "depth from the pair" : "depth image");
        // Depth at 3 m against a plane rendered at 2 m, so the resulting z tells which source was
        // used.
        TriangulatorDepthScene scene(3000);
        // Setting this matrix on the first frame marks the attached depth as derived from the
        // pair. It has to be set before triangulating.
        if (fromPair) scene.layout.set.frames[0]->stereoReprojection = Eigen::Matrix4d::Identity();
        auto triangulator = scene.triangulator(slam::TriangulatorSettings());
        ASSERT_GT(scene.triangulate(*triangulator), 0);
        const double expectedZ = fromPair ? TRI_STEREO_PLANE_Z : 3.0;
        std::vector<double> z;
        bool left = false;
        for (int id : scene.newIds) {
            z.push_back(scene.map->mapPoint(id).position.z());
            left |= scene.map->observation(4, id).measurements[0].x < 40.0f;
        }
        std::sort(z.begin(), z.end());
        // The median tolerates a few bad stereo matches. The tolerance of 2% is 4 cm at 2 m and 6
        // cm at 3 m, far less than the 1 m between the two sources.
        EXPECT_NEAR(z[z.size() / 2], expectedZ, 0.02 * expectedZ);
        // Only stereo places the points where the depth image has none.
        EXPECT_EQ(left, fromPair);
    }
}

} // namespace
