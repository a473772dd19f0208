/*
 * Projects random points through a simulated pair of cameras and expects the stereo check to name
 * the camera whose stored transform is inverted, in a single warning line, or to stay silent for a
 * right rig. Pixels come from the true transforms while the frames hold the possibly inverted
 * ones, so a mismatch stems from the calibration alone. For each frame the epipolar check runs
 * first, and its returned count goes to observe with the matches. The test then compares the
 * captured stderr text.
 */
#include "tracker/flow/stereo_geometry_check.h"

#include "parameters/parameters.h"
#include "support/test_frame.h"
#include "tracker/camera/camera.h"
#include "tracker/flow/epipolar_curves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

using tracker::Feature;

class RigFrame : public test::TestFrame {
public:
    explicit RigFrame(int index) : test::TestFrame(640, 480, index) {
        tracker::Camera::Parameters p;
        p.focalLengthX = p.focalLengthY = 400.0;
        p.principalPointX = 320.0;
        p.principalPointY = 240.0;
        camera = tracker::Camera::create(p, 640, 480);
    }
};

// IMU x forward, y left, z up; cameras look forward, side by side along y.
Eigen::Matrix4d imuToCamera(double y) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // The rows give camera x = -y, camera y = -z and camera z = x of the IMU, so a point 5 m ahead
    // gets a depth of 4.95 m after the 0.05 m offset below.
    m.topLeftCorner<3, 3>() << 0, -1, 0, 0, 0, -1, 1, 0, 0;
    // Taking -R c sends the camera centre c to the origin; it reads the rotation block, which must
    // be filled first.
    m.topRightCorner<3, 1>() = -m.topLeftCorner<3, 3>() * Eigen::Vector3d(0.05, y, 0.01);
    return m;
}

struct Case {
    const char *name;
    bool invertA, invertB;
    std::string warning; // empty: none
};

// Matches of points 1 to 10 m ahead, projected with the true rig, judged by
// the rig as the calibration gives it, for the first frames.
std::string warningsFor(const Case &c, double baseline) {
    RigFrame a(0), b(1);
    const Eigen::Matrix4d trueA = imuToCamera(baseline / 2), trueB = imuToCamera(-baseline / 2);
    a.imuToCameraMatrix = c.invertA ? trueA.inverse() : trueA;
    b.imuToCameraMatrix = c.invertB ? trueB.inverse() : trueB;
    odometry::Parameters parameters;
    // One check serves all 12 frames, so what it has gathered or already printed carries over from
    // frame to frame.
    auto check = tracker::StereoGeometryCheck::build(parameters);
    std::mt19937 random(3);
    std::uniform_real_distribution<double> across(-0.8, 0.8), depth(1.0, 10.0);
    testing::internal::CaptureStderr();
    for (int frame = 0; frame < 12; ++frame) {
        std::vector<Feature::Point> pointsA, pointsB, scratch;
        for (int i = 0; i < 40; ++i) {
            const double x = depth(random);
            // The sideways spread grows with depth, to at most 0.48 x and 0.36 x. At focal length
            // 400 that is about 192 and 144 pixels from the centre, which keeps the points inside
            // the 640 by 480 image.
            const Eigen::Vector4d inImu(x, across(random) * x * 0.6, across(random) * x * 0.45, 1.0);
            Eigen::Vector2d pixelA, pixelB;
            // A point that fails in either camera is left out of both lists, so that index i stays
            // the same point in each.
            if (!a.camera->rayToPixel((trueA * inImu).head<3>(), pixelA)) continue;
            if (!b.camera->rayToPixel((trueB * inImu).head<3>(), pixelB)) continue;
            pointsA.push_back({float(pixelA.x()), float(pixelA.y())});
            pointsB.push_back({float(pixelB.x()), float(pixelB.y())});
        }
        std::vector<int> statusA(pointsA.size(), Feature::TRACKED), statusB(pointsB.size(), Feature::TRACKED);
        const std::size_t tested = tracker::checkEpipolarConsistency(pointsA, pointsB, a, b, statusA, statusB, scratch,
                                                                     parameters, false, nullptr);
        check->observe(pointsA, pointsB, statusB, tested, a, b);
    }
    return testing::internal::GetCapturedStderr();
}

TEST(StereoGeometryCheck, NamesTheInvertedTransformOnceAndPassesTheRightRig) {
    const std::string offCurves = "Orvanta WARN: Stereo matches do not fit the calibrated geometry: ";
    const Case cases[] = {
        {"right rig", false, false, ""},
        {"camera 1 inverted", false, true, "the imuToCamera of camera 1 may be inverted"},
        {"camera 0 inverted", true, false, "the imuToCamera of camera 0 may be inverted"},
        {"both inverted", true, true, "the imuToCamera of cameras 0 and 1 may be inverted"},
    };
    for (double baseline : {0.08, 0.3}) {
        for (const Case &c : cases) {
            const std::string log = warningsFor(c, baseline);
            if (c.warning.empty()) {
                EXPECT_EQ(log, "") << c.name << " " << baseline;
                continue;
            }
            EXPECT_EQ(log.rfind(offCurves, 0), 0u) << c.name << " " << baseline << ": " << log;
            EXPECT_NE(log.find(c.warning), std::string::npos) << c.name << " " << baseline << ": " << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.name << ": printed once";
        }
    }
}

} // namespace
