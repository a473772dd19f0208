#ifndef ORVANTA_TESTS_AFT_WINDOW_STEREO_WINDOW_SCENE_H
#define ORVANTA_TESTS_AFT_WINDOW_STEREO_WINDOW_SCENE_H

// A stereo rig over a known scene that makes exact tracks for the window's
// key-frame creator, and the window's creator and bundle adjuster over one
// map.

#include "../imu/imu_motion.h"
#include "aft/imu/factor_merger.h"
#include "aft/marginalisation/marginalizers.h"
#include "aft/window/sync_vio_settings.h"
#include "aft/window/vio_map_culling.h"
#include "aft/window/window_key_frame_creator.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/optimization/bundle_adjuster.h"
#include "tracker/frame/frame_fixtures.h"
#include "tracker/records/feature.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace stereo_window {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr double FOCAL = 400.0;

// Cameras look along the IMU's x axis (camera x is IMU −y, camera y is IMU −z).
inline Eigen::Matrix3d cameraToImuRotation() {
    Eigen::Matrix3d r;
    r << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    return r;
}

struct StereoRig {
    // Camera 1 sits `baseline` metres along camera 0's x and is turned a
    // little. The frame sets carry camera 1's extrinsic moved by
    // `secondCameraError` (in camera 1's frame), as a calibration with an
    // error would; the tracks are made with the true one.
    // With `cameraCount` 1 the rig is camera 0 alone, its tracks mono.
    explicit StereoRig(double baseline, const Eigen::Matrix4d &secondCameraError = Eigen::Matrix4d::Identity(),
                       int cameraCount = 2)
        : cameraCount(cameraCount) {
        const Eigen::Matrix3d r0 = cameraToImuRotation();
        const Eigen::Matrix3d r1 = r0 * Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY()).toRotationMatrix();
        const Eigen::Vector3d c0(0.05, 0.03, -0.01);
        const Eigen::Vector3d c1 = c0 + r0 * Eigen::Vector3d(baseline, 0, 0);
        imuToCamera[0] = test::imuToCamera(c0, r0);
        imuToCamera[1] = test::imuToCamera(c1, r1);
        for (int c = 0; c < cameraCount; ++c)
            frames.add(test::greyBitmap(WIDTH, HEIGHT, 100)).camera = test::pinhole(WIDTH, HEIGHT, FOCAL);
        frames.transforms = {imuToCamera[0]};
        if (cameraCount == 2) frames.transforms.push_back(secondCameraError * imuToCamera[1]);
        frames.build();
    }

    // Pixel of a world point in camera c of an IMU-to-world pose; false when
    // behind the camera or outside the image.
    bool project(const util::SE3d &imuToWorld, int c, const Eigen::Vector3d &world,
                 tracker::Feature::Point &pixel) const {
        const Eigen::Vector3d inImu = imuToWorld.inverse() * world;
        const Eigen::Vector3d inCamera = (imuToCamera[c] * inImu.homogeneous()).head<3>();
        if (inCamera.z() < 0.5) return false;
        const double x = FOCAL * inCamera.x() / inCamera.z() + WIDTH / 2.0;
        const double y = FOCAL * inCamera.y() / inCamera.z() + HEIGHT / 2.0;
        if (x < 1 || y < 1 || x > WIDTH - 2 || y > HEIGHT - 2) return false;
        pixel = {float(x), float(y)};
        return true;
    }

    // The step of frame `number`: every point all cameras of the true pose
    // see becomes a track of its own id, exact to float precision.
    slam::FrameInput step(double time, int number, const util::SE3d &truth,
                          const std::vector<Eigen::Vector3d> &points) {
        slam::FrameInput frame;
        frames.set.time = time;
        frames.set.number = number;
        frame.frameSet = std::shared_ptr<tracker::FrameSet>(&frames.set, [](tracker::FrameSet *) {});
        frame.frameNumber = number;
        for (std::size_t i = 0; i < points.size(); ++i) {
            tracker::Feature track;
            track.id = int(i);
            track.frameNumber = number;
            if (!project(truth, 0, points[i], track.point[0])) continue;
            if (cameraCount == 1) {
                track.frameIndex = {0, -1};
                track.status = {tracker::Feature::TRACKED, tracker::Feature::NO_VIEW};
            } else {
                track.frameIndex = {0, 1};
                if (!project(truth, 1, points[i], track.point[1])) continue;
                track.status = {tracker::Feature::TRACKED, tracker::Feature::TRACKED};
            }
            frame.tracks.push_back(track);
        }
        return frame;
    }

    int cameraCount;
    // The true IMU-to-camera transforms.
    Eigen::Matrix4d imuToCamera[2];
    test::SetBuilder frames;
};

// The window's key-frame creator and bundle adjuster over one map.
// A window on exact readings and tracks, its adjustments run until the
// solution no longer moves.
inline odometry::Parameters convergingParameters() {
    odometry::Parameters parameters;
    parameters.core.gravity = imu_motion::GRAVITY;
    parameters.slam.vioOptimizerIterations = 20;
    return parameters;
}

struct StereoWindowRun {
    explicit StereoWindowRun(const odometry::Parameters &given) : parameters(given) {
        creator = aft::KeyFrameCreator::build(nextMapPointId, parameters, true, nullptr);
        adjuster = slam::BundleAdjuster::build(aft::vioSideParameters(parameters));
    }

    // Adjustments until the solution no longer moves.
    void settle(int runs) {
        for (int run = 0; run < runs; ++run) adjuster->globalBundleAdjustment(*map);
    }

    // One step of the window after a key frame: culling (which may fold the
    // oldest key frame into the prior), then the window's adjustment.
    void cullAndAdjust(aft::VioMapCulling &culling) {
        ASSERT_TRUE(culling.cull(*map));
        ASSERT_NE(adjuster->vioBundleAdjustment(*map, {}, {}), slam::BundleAdjuster::FAILED);
    }

    odometry::Parameters parameters;
    unsigned nextMapPointId = 1;
    std::unique_ptr<slam::Map> map = slam::Map::build();
    std::unique_ptr<aft::KeyFrameCreator> creator;
    std::unique_ptr<slam::BundleAdjuster> adjuster;
};

// Key frames from a motion's exact IMU readings: samples every DT from T0, a
// frame every SAMPLES_PER_KEY_FRAME samples.
constexpr int SAMPLES_PER_KEY_FRAME = 100;
constexpr double DT = 0.001, T0 = 0.4;

// Leaves a key frame's tracks as the rig made them.
struct ExactTracks {
    void operator()(slam::FrameInput &) const {}
};

// Makes `count` key frames of the rig moving with `motion` over `points`, the
// first started at the true state (the heading the window holds is the
// odometry's), and calls `afterEach()` after each one. `alterTracks` may
// change each key frame's tracks before the window takes them.
template <class Motion, class AfterEach, class AlterTracks = ExactTracks>
void makeKeyFrames(StereoWindowRun &window, StereoRig &rig, const Motion &motion,
                   const std::vector<Eigen::Vector3d> &points, int count, AfterEach afterEach,
                   AlterTracks alterTracks = AlterTracks()) {
    slam::Map &map = *window.map;
    int made = 0;
    for (int n = 0; made < count; ++n) {
        const double t = T0 + n * DT;
        const std::array<float, 6> reading = motion.reading(t);
        aft::KeyFrameCreator::Sample sample;
        sample.time = t;
        sample.hasFrame = n % SAMPLES_PER_KEY_FRAME == 0;
        sample.gyroscope = Eigen::Vector3f(reading[0], reading[1], reading[2]);
        sample.accelerometer = Eigen::Vector3f(reading[3], reading[4], reading[5]);
        if (!window.creator->addSample(map, sample)) continue;
        const imu_motion::TrueState truth = motion.at(t);
        if (made == 0) {
            slam::KeyFrame &first = *map.newKeyFrame();
            first.pose = imu_motion::poseOf(truth);
            first.odometryPose = first.pose;
            map.speedAndBias(first.id).velocity = truth.velocity;
        }
        slam::FrameInput frame = rig.step(t, n, imu_motion::poseOf(truth), points);
        alterTracks(frame);
        window.creator->completeKeyFrame(map, frame);
        map.commitNewKeyFrame();
        ++made;
        afterEach();
    }
}

// Points on a cylinder about the circle motion's centre, where the cameras
// (looking outwards) see them.
inline std::vector<Eigen::Vector3d> cylinderPoints(unsigned seed, int count) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> angle(0.0, 3.0), radius(5.0, 7.0), up(-1.2, 1.2);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < count; ++i) {
        const double a = angle(engine), r = radius(engine);
        points.emplace_back(r * std::cos(a), r * std::sin(a), up(engine));
    }
    return points;
}

// The removal methods of a window without SLAM: the factor merger inside the
// window, the simple marginaliser at its oldest key frame.
inline aft::mapCullingHelpers::RemovalMethodBuilders windowOnlyRemovalMethods() {
    namespace helpers = aft::mapCullingHelpers;
    helpers::RemovalMethodBuilders builders;
    builders.buildFactorMerger = [](const odometry::Parameters &parameters) -> helpers::RemovalMethod {
        std::shared_ptr<helpers::FactorMerger> merger = helpers::FactorMerger::build(parameters);
        return [merger](slam::Map &map, int k, int s, int a) { return merger->merge(map, k, s, a); };
    };
    builders.buildSimpleMarginalizer = [](const odometry::Parameters &parameters) -> helpers::RemovalMethod {
        std::shared_ptr<helpers::SimpleMarginalizer> marginalizer = helpers::SimpleMarginalizer::build(parameters);
        return [marginalizer](slam::Map &map, int k, int s, int a) { return marginalizer->marginalize(map, k, s, a); };
    };
    return builders;
}

// A window of six key frames over the circle walk, one sparse slot, so that
// its removals marginalise its oldest key frame every other time.
inline odometry::Parameters marginalisingWindowParameters() {
    odometry::Parameters parameters;
    parameters.core.gravity = imu_motion::GRAVITY;
    // The circle starts at walking speed: the first key frame's velocity
    // prior, centred at rest, must not weigh.
    parameters.core.initialVelocityVariance = 1000;
    parameters.core.cameraTrailLength = 6;
    parameters.core.trailSparseSlots = 1;
    return parameters;
}

} // namespace stereo_window

#endif
