#ifndef ORVANTA_TESTS_ODOMETRY_SESSION_SESSION_SCENE_H
#define ORVANTA_TESTS_ODOMETRY_SESSION_SESSION_SCENE_H

// A device at rest in front of a textured plane, seen by a stereo pair: the
// IMU reads gravity only and every frame set shows the same two images. The
// IMU frame is the first camera's frame, which looks horizontally.

#include "odometry/records/synced_sample.h"
#include "parameters/parameters.h"
#include "support/synthetic_images.h"
#include "tracker/frame/frame_fixtures.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"
#include "tracker/frame/image_factory.h"

#include <Eigen/Geometry>

#include <memory>
#include <random>
#include <vector>

namespace test {

struct StillStereoScene {
    static constexpr int WIDTH = 320;
    static constexpr int HEIGHT = 240;
    static constexpr double FOCAL = 250.0;
    static constexpr double DEPTH = 3.0;
    static constexpr double BASELINE = 0.1;
    static constexpr double IMU_STEP = 0.01;
    static constexpr int IMU_PER_FRAME = 5;

    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera = pinhole(WIDTH, HEIGHT, FOCAL);
    std::unique_ptr<tracker::Image::Factory> factory;
    std::shared_ptr<util::Bitmap> first, second, black;
    int count = 0;
    // Added to the caller's frame numbers, as when the first frames are skipped.
    int numberOffset = 0;
    // The second camera sees nothing, so no stereo pair ever matches.
    bool secondDark = false;
    // Pixels the scene slides sideways per frame set (a camera gliding past it).
    double panPixels = 0.0;
    // Standard deviation of the accelerometer's white noise, m/s^2.
    double accelerometerNoise = 0.0;
    // The gyroscope's constant bias (rad/s) and the standard deviation of its
    // white noise.
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    double gyroscopeNoise = 0.0;
    std::vector<Blob> blobs;
    std::mt19937 noise{5};

    StillStereoScene() {
        blobs = randomBlobs(WIDTH, HEIGHT, WIDTH * HEIGHT / 150, 7);
        first = bitmapOf(renderBlobs(WIDTH, HEIGHT, blobs));
        second = bitmapOf(renderBlobs(WIDTH, HEIGHT, blobs, -FOCAL * BASELINE / DEPTH, 0.0));
    }

    std::vector<Eigen::Matrix4d> transforms() const {
        return {imuToCamera(Eigen::Vector3d::Zero()), imuToCamera(Eigen::Vector3d(BASELINE, 0, 0))};
    }

    // Camera z (forward) horizontal and camera y down: at rest the
    // accelerometer reads the upward specific force along -y.
    Eigen::Vector3d accelerometer() const { return Eigen::Vector3d(0.0, -parameters.core.gravity, 0.0); }

    // With `dark`, both cameras see nothing (a covered lens, lights off).
    std::shared_ptr<tracker::FrameSet> frameSet(double t, bool dark = false) {
        if (!factory) factory = tracker::Image::Factory::create(parameters);
        if (!black) black = greyBitmap(WIDTH, HEIGHT, 0);
        if (panPixels != 0.0) {
            const double shift = panPixels * count;
            first = bitmapOf(renderBlobs(WIDTH, HEIGHT, blobs, shift, 0.0));
            second = bitmapOf(renderBlobs(WIDTH, HEIGHT, blobs, shift - FOCAL * BASELINE / DEPTH, 0.0));
        }
        auto set = std::make_shared<tracker::FrameSet>();
        const std::vector<Eigen::Matrix4d> t2 = transforms();
        auto pair = factory->createStereoImages(dark ? *black : *first, dark || secondDark ? *black : *second, camera,
                                                camera, t2);
        set->images = {std::move(pair.first), std::move(pair.second)};
        std::vector<std::size_t> frameToCamera;
        for (std::size_t i = 0; i < t2.size(); ++i) {
            set->resize(i + 1);
            tracker::Frame &frame = *set->frames.back();
            frame.setPresent(true);
            frame.camera = camera;
            frame.setWidth(WIDTH);
            frame.setHeight(HEIGHT);
            frameToCamera.push_back(i);
        }
        auto layout = tracker::FrameSetConfig::create();
        layout->build(*set, frameToCamera, t2, {}, parameters);
        set->config = std::move(layout);
        set->time = t;
        set->inputTime = t;
        set->number = count + numberOffset;
        set->sequenceIndex = count;
        ++count;
        return set;
    }

    // The synced sample at IMU step k; every IMU_PER_FRAME-th carries a set.
    odometry::SyncedSample sample(int k, bool withFrame = true) {
        odometry::SyncedSample s;
        s.imu.time = k * IMU_STEP;
        s.imu.accelerometerTime = s.imu.time;
        s.imu.accelerometer = accelerometer();
        if (accelerometerNoise > 0.0) {
            std::normal_distribution<double> white(0.0, accelerometerNoise);
            for (int axis = 0; axis < 3; ++axis) s.imu.accelerometer[axis] += white(noise);
        }
        s.imu.gyroscope = gyroscopeBias;
        if (gyroscopeNoise > 0.0) {
            std::normal_distribution<double> white(0.0, gyroscopeNoise);
            for (int axis = 0; axis < 3; ++axis) s.imu.gyroscope[axis] += white(noise);
        }
        if (withFrame && k % IMU_PER_FRAME == 0) s.frameSet = frameSet(s.imu.time);
        return s;
    }
};

} // namespace test

#endif
