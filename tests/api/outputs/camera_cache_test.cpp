/*
 * Tests the cache that turns per-frame intrinsics plus a fixed calibration into shared camera
 * objects and camera-to-output transforms. Cameras are requested by index through
 * getOrCreateCamera, which grows the tables as needed, and snapshot hands out the tables for
 * inspection. The tests cover when a cached camera is kept or replaced, which settings come from
 * the calibration, how the transforms are composed, and reading while another thread adds cameras.
 */
#include "api/outputs/camera_cache.h"
#include "parameters/parameters.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <atomic>
#include <thread>

namespace {

// A 640x480 camera with its principal point in the middle. The fisheye model gets four zero
// coefficients; for other models the list is left as it was.
api::CameraCalibration calibrated(std::int32_t model, const Eigen::Matrix4d &imuToCamera) {
    api::CameraCalibration camera;
    camera.imuToCamera = imuToCamera;
    camera.intrinsics.focalLengthX = 500;
    camera.intrinsics.focalLengthY = 500;
    camera.intrinsics.principalPointX = 320;
    camera.intrinsics.principalPointY = 240;
    camera.intrinsics.model = model;
    if (model == tracker::Camera::KANNALA_BRANDT) camera.intrinsics.distortionCoefficients = {0, 0, 0, 0};
    camera.imageWidth = 640;
    camera.imageHeight = 480;
    return camera;
}

// Leaves the model unset on purpose of the tests: the cache has to take it from the calibration.
tracker::Camera::Parameters intrinsics(double focalLength, std::vector<double> distortion = {}) {
    tracker::Camera::Parameters parameters;
    parameters.focalLengthX = focalLength;
    parameters.focalLengthY = focalLength;
    parameters.principalPointX = 320;
    parameters.principalPointY = 240;
    parameters.distortionCoefficients = std::move(distortion);
    return parameters;
}

Eigen::Matrix4d rigid(double angle, const Eigen::Vector3d &axis, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    // AngleAxisd expects a unit axis, so callers may pass any non-zero one. The bottom row stays
    // 0, 0, 0, 1 from the identity.
    transform.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    transform.topRightCorner<3, 1>() = translation;
    return transform;
}

// Owns a calibration and the cache made from it. Members are destroyed in reverse order, so the
// cache goes before the calibration, and the calibration before the parameters and cameras it was
// created from.
struct Fixture {
    odometry::Parameters parameters;
    std::vector<api::CameraCalibration> cameras;
    std::unique_ptr<api::Calibration> calibration;
    std::unique_ptr<api::CameraCache> cache;

    explicit Fixture(std::vector<api::CameraCalibration> list, bool outputCamerasFromFrames = false,
                     Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity())
        : cameras(std::move(list)) {
        calibration = api::Calibration::create(cameras, std::vector<double>(cameras.size(), 1.0), parameters);
        // The last argument is the field of view in degrees that the fisheye test below depends
        // on.
        cache = std::make_unique<api::CameraCache>(*calibration, imuToOutput, outputCamerasFromFrames, 140.0f);
    }
};

TEST(CameraCache, GrowsToTheIndexAndKeepsTheFirstCamera) {
    std::vector<api::CameraCalibration> cameras(4, calibrated(tracker::Camera::PINHOLE, Eigen::Matrix4d::Identity()));
    Fixture fixture(cameras);
    // Asking for index 3 first makes the tables jump from empty to four entries, leaving 0 to 2
    // without a camera.
    auto camera = fixture.cache->getOrCreateCamera(3, intrinsics(500), 640, 480, false);
    auto tables = fixture.cache->snapshot();
    ASSERT_EQ(tables.calibrationCameras.size(), 4u);
    EXPECT_EQ(tables.cameraToOutput.size(), 4u);
    EXPECT_FALSE(tables.calibrationCameras[0] || tables.calibrationCameras[1] || tables.calibrationCameras[2]);
    EXPECT_EQ(tables.cameraToOutput[0][0][0], 0.0) << "new entries start all zero";
    EXPECT_TRUE(tables.outputCameras.empty()) << "output cameras only grow when they come from frames";

    // With the last argument false the cached camera wins even though the focal length differs,
    // 900 against 500; with true it is replaced.
    EXPECT_EQ(fixture.cache->getOrCreateCamera(3, intrinsics(900), 640, 480, false), camera);
    EXPECT_DOUBLE_EQ(camera->parameters().focalLengthX, 500);
    auto rebuilt = fixture.cache->getOrCreateCamera(3, intrinsics(900), 640, 480, true);
    EXPECT_NE(rebuilt, camera);
    EXPECT_DOUBLE_EQ(rebuilt->parameters().focalLengthX, 900);
    EXPECT_EQ(fixture.cache->snapshot().calibrationCameras[3]->camera, rebuilt);

    // Here output cameras come from frames, so their table grows too: index 1 gives two entries.
    Fixture fromFrames(cameras, true);
    fromFrames.cache->getOrCreateCamera(1, intrinsics(500), 640, 480, false);
    EXPECT_EQ(fromFrames.cache->snapshot().outputCameras.size(), 2u);
}

// Allowing a rebuild does not force one: the same object must come back when the intrinsics and
// size are equal, and a new one when any of the varied values differs.
TEST(CameraCache, ARebuildFromWhatTheCachedCameraWasMadeOfKeepsIt) {
    Fixture fixture({calibrated(tracker::Camera::KANNALA_BRANDT, Eigen::Matrix4d::Identity())});
    const tracker::Camera::Parameters first = intrinsics(300, {0.1, 0, 0, 0});
    struct Case {
        const char *name;
        tracker::Camera::Parameters intrinsics;
        int width;
        bool kept;
    };
    tracker::Camera::Parameters otherCentre = first;
    otherCentre.principalPointY = 241;
    const std::vector<Case> cases{
        {"the same intrinsics and size", first, 640, true},
        {"another width", first, 320, false},
        {"another distortion", intrinsics(300, {0.2, 0, 0, 0}), 640, false},
        {"another focal length", intrinsics(301, {0.1, 0, 0, 0}), 640, false},
        {"another principal point", otherCentre, 640, false},
    };
    for (const Case &c : cases) {
        // Every case starts by putting `first` back in the slot, since the case before may have
        // left a different camera there.
        const auto cached = fixture.cache->getOrCreateCamera(0, first, 640, 480, true);
        const auto again = fixture.cache->getOrCreateCamera(0, c.intrinsics, c.width, 480, true);
        EXPECT_EQ(again == cached, c.kept) << c.name;
        EXPECT_EQ(fixture.cache->snapshot().calibrationCameras[0]->camera, again) << c.name;
        // Kept or rebuilt, the returned camera must carry the intrinsics just asked for.
        EXPECT_EQ(again->parameters().focalLengthX, c.intrinsics.focalLengthX) << c.name;
        EXPECT_EQ(again->parameters().distortionCoefficients, c.intrinsics.distortionCoefficients) << c.name;
    }
}

TEST(CameraCache, IndexWithoutCalibrationFailsEvenWhenCached) {
    odometry::Parameters parameters;
    // Emptying the frame-to-camera list leaves even index 0 without a calibrated camera, although
    // the calibration itself holds one.
    parameters.core.frameToCameraInd = {};
    std::vector<api::CameraCalibration> cameras{calibrated(tracker::Camera::PINHOLE, Eigen::Matrix4d::Identity())};
    auto calibration = api::Calibration::create(cameras, {1.0}, parameters);
    api::CameraCache cache(*calibration, Eigen::Matrix4d::Identity(), false, 140.0f);
    EXPECT_EQ(errorOf([&] { cache.getOrCreateCamera(0, intrinsics(500), 640, 480, false); }),
              "Orvanta error: Cannot get camera for frame 0 / 0.");

    // With default parameters but a single calibrated camera, index 1 is the first that fails.
    Fixture fixture({calibrated(tracker::Camera::PINHOLE, Eigen::Matrix4d::Identity())});
    EXPECT_EQ(errorOf([&] { fixture.cache->getOrCreateCamera(1, intrinsics(500), 640, 480, false); }),
              "Orvanta error: Cannot get camera for frame 1 / 1.");
    // The tables grow before the lookup throws, so after the failure they have two entries.
    EXPECT_EQ(fixture.cache->snapshot().calibrationCameras.size(), 2u) << "the tables keep their growth";
}

TEST(CameraCache, ModelComesFromTheCalibrationAndFieldOfViewFromTheParameter) {
    Fixture fixture({calibrated(tracker::Camera::KANNALA_BRANDT, Eigen::Matrix4d::Identity())});
    auto camera = fixture.cache->getOrCreateCamera(0, intrinsics(300, {0, 0, 0, 0}), 640, 480, false);
    EXPECT_EQ(camera->parameters().model, tracker::Camera::KANNALA_BRANDT);
    // The reported value is 180 although the cache was given 140; the 140 shows only in which rays
    // project, with the limit at half of it, 70 degrees off axis.
    EXPECT_FLOAT_EQ(camera->parameters().fieldOfViewDegrees, 180.0f);
    // The 140 degree field of view limits the fisheye model: a ray 80 degrees
    // off axis is outside it, one 60 degrees off is inside.
    Eigen::Vector2d pixel;
    const double outside = 80 * M_PI / 180, inside = 60 * M_PI / 180;
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(std::sin(outside), 0, std::cos(outside)), pixel));
    EXPECT_TRUE(camera->rayToPixel(Eigen::Vector3d(std::sin(inside), 0, std::cos(inside)), pixel));
}

TEST(CameraCache, CameraToOutputIsImuToOutputAfterCameraToImu) {
    // Both transforms have a rotation and a translation, so a swapped order or a forgotten inverse
    // would move the point and fail the comparison.
    const Eigen::Matrix4d imuToCamera = rigid(0.4, {1, 2, 3}, {0.1, -0.05, 0.02});
    const Eigen::Matrix4d imuToOutput = rigid(-0.7, {0, 1, 0}, {1, 2, 3});
    Fixture fixture({calibrated(tracker::Camera::PINHOLE, imuToCamera)}, false, imuToOutput);
    fixture.cache->getOrCreateCamera(0, intrinsics(500), 640, 480, false);
    const auto rows = fixture.cache->snapshot().cameraToOutput[0];
    // A point known in camera coordinates lands where going through the IMU puts it.
    const Eigen::Vector4d inCamera(0.3, -0.2, 4.0, 1);
    // Read from the right: the inverse takes the point from camera to IMU, then imuToOutput takes
    // it to the output frame.
    const Eigen::Vector4d expected = imuToOutput * imuToCamera.inverse() * inCamera;
    for (int r = 0; r < 4; ++r) {
        double value = 0;
        // The table is indexed row first, then column.
        for (int c = 0; c < 4; ++c) value += rows[r][c] * inCamera(c);
        EXPECT_NEAR(value, expected(r), 1e-12);
    }
}

TEST(CameraCache, CameraRotationIsUndoneInTheOutputTransform) {
    tracker::Camera::Parameters parameters = intrinsics(500);
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.3, Eigen::Vector3d(0, 1, 0)).toRotationMatrix();
    api::CameraImpl rotated(tracker::Camera::create(parameters, 640, 480, &rotation));
    api::CameraCache::Matrix4 identity{};
    for (int i = 0; i < 4; ++i) identity[i][i] = 1;
    // A non-zero translation tells on which side the rotation is undone. Applied from the right it
    // leaves the 2 alone; applied from the left it would turn it into 2 * cos(0.3), about 1.91.
    identity[0][3] = 2;
    const auto result = api::CameraCache::applyCameraRotation(identity, rotated);
    for (int r = 0; r < 3; ++r) {
        // Swapped indices mean the transpose, which for a rotation is the inverse. The input
        // rotation is the identity, so the inverse is all that remains.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(result[r][c], rotation(c, r), 1e-12);
    }
    EXPECT_EQ(result[0][3], 2);
    EXPECT_EQ(result[3][3], 1);
}

// Each snapshot must show both tables at the same size, so a reader may never see one grown and
// the other not yet.
TEST(CameraCache, GrowthAndSnapshotsMayOverlap) {
    std::vector<api::CameraCalibration> cameras(16, calibrated(tracker::Camera::PINHOLE, Eigen::Matrix4d::Identity()));
    Fixture fixture(cameras);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            auto tables = fixture.cache->snapshot();
            EXPECT_EQ(tables.calibrationCameras.size(), tables.cameraToOutput.size());
        }
    });
    for (int round = 0; round < 20; ++round) {
        // Round 0 does the growing, one index at a time. Later rounds repeat the requests on full
        // tables, the odd ones with rebuilding allowed.
        for (int k = 0; k < 16; ++k) fixture.cache->getOrCreateCamera(k, intrinsics(500), 640, 480, round % 2 == 1);
    }
    // Must come before the join, because the reader loops until it sees the flag.
    done = true;
    reader.join();
}

} // namespace
