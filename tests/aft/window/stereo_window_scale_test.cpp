// A visual-only stereo window over a scene with exact observations: the
// window's own map-point creation and bundle adjustment must recover the
// metric scale that the known baseline between the two cameras gives.

#include "../imu/imu_motion.h"
#include "aft/window/key_frame_creator.h"
#include "aft/window/sync_vio_settings.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/optimization/bundle_adjuster.h"
#include "tracker/frame/frame_fixtures.h"
#include "tracker/records/feature.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr double FOCAL = 400.0;

// Cameras look along the IMU's x axis (camera x is IMU −y, camera y is IMU −z).
Eigen::Matrix3d cameraToImuRotation() {
    Eigen::Matrix3d r;
    r << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    return r;
}

struct StereoRig {
    // Camera 1 sits `baseline` metres along camera 0's x and is turned a little.
    explicit StereoRig(double baseline) {
        const Eigen::Matrix3d r0 = cameraToImuRotation();
        const Eigen::Matrix3d r1 = r0 * Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY()).toRotationMatrix();
        const Eigen::Vector3d c0(0.05, 0.03, -0.01);
        const Eigen::Vector3d c1 = c0 + r0 * Eigen::Vector3d(baseline, 0, 0);
        imuToCamera[0] = test::imuToCamera(c0, r0);
        imuToCamera[1] = test::imuToCamera(c1, r1);
        for (int c = 0; c < 2; ++c)
            frames.add(test::greyBitmap(WIDTH, HEIGHT, 100)).camera = test::pinhole(WIDTH, HEIGHT, FOCAL);
        frames.transforms = {imuToCamera[0], imuToCamera[1]};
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

    // The step of frame `number`: every point both cameras of the true pose
    // see becomes a stereo track of its own id, exact to float precision.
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
            track.frameIndex = {0, 1};
            if (!project(truth, 0, points[i], track.point[0]) || !project(truth, 1, points[i], track.point[1]))
                continue;
            track.status = {tracker::Feature::TRACKED, tracker::Feature::TRACKED};
            frame.tracks.push_back(track);
        }
        return frame;
    }

    Eigen::Matrix4d imuToCamera[2];
    test::SetBuilder frames;
};

// The window's key-frame creator and bundle adjuster over one map.
struct StereoWindowRun {
    explicit StereoWindowRun(const odometry::Parameters &given) : parameters(given) {
        parameters.slam.vioOptimizerIterations = 20;
        creator = aft::KeyFrameCreator::build(nextMapPointId, parameters, true, nullptr);
        adjuster = slam::BundleAdjuster::build(aft::vioSideParameters(parameters));
    }

    // Adjustments until the solution no longer moves.
    void settle(int runs) {
        for (int run = 0; run < runs; ++run) adjuster->globalBundleAdjustment(*map);
    }

    odometry::Parameters parameters;
    unsigned nextMapPointId = 1;
    std::unique_ptr<slam::Map> map = slam::Map::build();
    std::unique_ptr<aft::KeyFrameCreator> creator;
    std::unique_ptr<slam::BundleAdjuster> adjuster;
};

// The true IMU-to-world pose of key frame k: sideways and forwards, turning a little.
util::SE3d truePose(int k) {
    const Eigen::Vector3d position(0.08 * k, 0.12 * k, 0.03 * std::sin(0.7 * k));
    const Eigen::Quaterniond orientation(Eigen::AngleAxisd(0.02 * k, Eigen::Vector3d::UnitZ()) *
                                         Eigen::AngleAxisd(0.01 * k, Eigen::Vector3d::UnitY()));
    return util::SE3d::fromTranslationQuaternion(position, orientation);
}

std::vector<Eigen::Vector3d> scenePoints(unsigned seed, int count) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> forward(2.5, 6.0), side(-1.5, 2.5), up(-1.0, 1.0);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < count; ++i) points.emplace_back(forward(engine), side(engine), up(engine));
    return points;
}

TEST(StereoWindow, RecoversTheTrueScaleFromExactStereoObservations) {
    const struct {
        double baseline;
        unsigned seed;
    } cases[] = {{0.12, 1}, {-0.08, 2}, {0.3, 3}};
    constexpr int KEY_FRAMES = 10;
    for (const auto &c : cases) {
        StereoRig rig(c.baseline);
        odometry::Parameters parameters;
        parameters.slam.slamWithoutImu = true;
        StereoWindowRun window(parameters);
        slam::Map &map = *window.map;
        const std::vector<Eigen::Vector3d> points = scenePoints(c.seed, 80);

        for (int k = 0; k < KEY_FRAMES; ++k) {
            const util::SE3d truth = truePose(k);
            aft::KeyFrameCreator::Sample sample;
            sample.time = 0.1 * (k + 1);
            sample.hasFrame = true;
            sample.referencePosition = truth.translation();
            sample.referenceOrientation = truth.rotation().cast<float>();
            ASSERT_TRUE(window.creator->addSample(map, sample));

            const slam::FrameInput frame = rig.step(sample.time, k, truth, points);
            window.creator->completeKeyFrame(map, frame);
            map.commitNewKeyFrame();
            window.settle(3);
        }
        window.settle(10);

        // The first key frame holds the gauge at its true pose.
        const double trueLength = (truePose(KEY_FRAMES - 1).translation() - truePose(0).translation()).norm();
        const slam::KeyFrame &first = map.keyFrame(1, true);
        const slam::KeyFrame &last = map.keyFrame(KEY_FRAMES, true);
        const double length = (last.pose.translation() - first.pose.translation()).norm();
        EXPECT_NEAR(length / trueLength, 1.0, 1e-5) << "baseline " << c.baseline;
        for (int k = 0; k < KEY_FRAMES; ++k) {
            EXPECT_LT((map.keyFrame(k + 1, true).pose.translation() - truePose(k).translation()).norm(), 1e-5)
                << "baseline " << c.baseline << " key frame " << k;
        }
    }
}

// Points on a cylinder about the circle motion's centre, where the cameras
// (looking outwards) see them.
std::vector<Eigen::Vector3d> cylinderPoints(unsigned seed, int count) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> angle(0.0, 3.0), radius(5.0, 7.0), up(-1.2, 1.2);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < count; ++i) {
        const double a = angle(engine), r = radius(engine);
        points.emplace_back(r * std::cos(a), r * std::sin(a), up(engine));
    }
    return points;
}

TEST(StereoWindow, WithExactImuLinksConvergesToTheTrueScale) {
    // Exact IMU readings of the circle motion and exact stereo tracks: the
    // window's adjustment run to convergence must stay at the true motion.
    const double baselines[] = {0.12, 0.3};
    constexpr int KEY_FRAMES = 8;
    constexpr int SAMPLES_PER_KEY_FRAME = 100;
    constexpr double DT = 0.001, T0 = 0.4;
    for (double baseline : baselines) {
        StereoRig rig(baseline);
        odometry::Parameters parameters;
        parameters.core.gravity = imu_motion::GRAVITY;
        StereoWindowRun window(parameters);
        slam::Map &map = *window.map;
        const imu_motion::CircleMotion motion;
        const std::vector<Eigen::Vector3d> points = cylinderPoints(7, 100);

        int keyFrames = 0;
        for (int n = 0; keyFrames < KEY_FRAMES; ++n) {
            const double t = T0 + n * DT;
            const std::array<float, 6> reading = motion.reading(t);
            aft::KeyFrameCreator::Sample sample;
            sample.time = t;
            sample.hasFrame = n % SAMPLES_PER_KEY_FRAME == 0;
            sample.gyroscope = Eigen::Vector3f(reading[0], reading[1], reading[2]);
            sample.accelerometer = Eigen::Vector3f(reading[3], reading[4], reading[5]);
            if (!window.creator->addSample(map, sample)) continue;
            const imu_motion::TrueState truth = motion.at(t);
            if (keyFrames == 0) {
                // Started at the true state; the heading the window holds is
                // the odometry's.
                slam::KeyFrame &first = *map.newKeyFrame();
                first.pose = imu_motion::poseOf(truth);
                first.odometryPose = first.pose;
                map.speedAndBias(first.id).velocity = truth.velocity;
            }
            window.creator->completeKeyFrame(map, rig.step(t, n, imu_motion::poseOf(truth), points));
            map.commitNewKeyFrame();
            ++keyFrames;
            window.settle(3);
        }
        window.settle(10);

        // Distances from the first key frame: free of the heading, which the
        // pre-integration's discrete steps turn by a fraction of a milliradian.
        const Eigen::Vector3d trueStart = motion.at(T0).position;
        const Eigen::Vector3d start = map.keyFrame(1, true).pose.translation();
        for (int k = 1; k < KEY_FRAMES; ++k) {
            const double trueLength = (motion.at(T0 + k * SAMPLES_PER_KEY_FRAME * DT).position - trueStart).norm();
            const double length = (map.keyFrame(k + 1, true).pose.translation() - start).norm();
            EXPECT_NEAR(length, trueLength, 1e-4) << "baseline " << baseline << " key frame " << k;
        }
    }
}

} // namespace
