/*
 * Runs PointCloudHandler::processLidar on hand-made sweeps and checks which sweep is used, what
 * stays in the list, and what reaches stderr and the debug visualization; the last test covers
 * projectPointsToFrames. Device poses come from MovingTrail, whose exact motion lets the tests
 * undo or predict the transform. processLidar removes what it consumed from the caller's list, so
 * calls on the same list build on each other.
 */
#include "odometry/pointcloud/point_cloud_handler.h"
#include "parameters/parameters.h"
#include "support/exception_message.h"
#include "support/test_frame.h"
#include "tracker/camera/camera.h"

#include "lidar_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using lidar_test::point;

constexpr int CALIBRATED_MODEL = 1;
constexpr int UNCALIBRATED_MODEL = 3;

std::unique_ptr<odometry::PointCloudHandler> handler() {
    odometry::Parameters parameters;
    parameters.core.lidarPointStride = 1;
    odometry::Parameters::Lidar lidar;
    lidar.model = CALIBRATED_MODEL;
    parameters.lidars.push_back(lidar);
    return odometry::PointCloudHandler::build(parameters);
}

// One point per sweep, 1 m ahead times the sweep time, so the output names the sweep.
std::shared_ptr<util::LidarSample> sweepAt(double time, int model = CALIBRATED_MODEL) {
    // The point time is 5 s whatever the sweep time is, so the device pose applied to it is the
    // same for each sweep and processedSweep has just that one to undo.
    return std::make_shared<util::LidarSample>(
        lidar_test::sweep(model, time, {point(Eigen::Vector3f(float(time), 0, 0), 5.0)}));
}

odometry::LidarSampleList sweepsAt(const std::vector<double> &times) {
    odometry::LidarSampleList list;
    for (double t : times) list.push_back(sweepAt(t));
    return list;
}

// Which sweep went into the cloud: the x of its point in the lidar frame.
double processedSweep(const util::PointCloud &cloud) {
    // The value matches `processed` in cases that expect nothing; the sweep times used here are
    // positive, so it cannot be mistaken for a sweep.
    if (cloud.positions.empty()) return -1.0;
    // Undo the device pose at 5 s (the point's time); the reference is the identity.
    const Eigen::Vector3d world = cloud.positions[0].cast<double>();
    // The time has to match the one the handler used closely: at 5.0 the device is about 0.28 mm
    // away along the lidar's x, which alone exceeds the 1e-4 tolerance.
    const Eigen::Vector3d local =
        lidar_test::imuToWorldRotation(5.00025).transpose() * (world - lidar_test::devicePosition(5.00025));
    return local.x();
}

struct SelectionCase {
    const char *name;
    std::vector<double> sweepTimes;
    double frameTime;
    double processed; // -1: nothing
    std::size_t left;
};

// The first sweep at or after the frame time is taken, or the newest if there is none or the frame
// time is -1. It leaves the list together with those before it: with sweeps at 1, 2 and 3, frame
// time 2.5 uses sweep 3 and leaves nothing, while 2.0 uses sweep 2 and leaves one.
TEST(PointCloudHandler, SweepSelectionByFrameTime) {
    const std::vector<SelectionCase> cases = {
        {"frame between two sweeps", {1.0, 2.0, 3.0}, 2.5, 3.0, 0},
        {"frame after every sweep", {1.0, 2.0, 3.0}, 5.0, 3.0, 0},
        {"frame at a sweep's time", {1.0, 2.0, 3.0}, 2.0, 2.0, 1},
        {"frame before every sweep", {1.0, 2.0, 3.0}, 0.5, 1.0, 2},
        {"no frame time: the newest", {1.0, 2.0, 3.0}, -1.0, 3.0, 0},
        {"no sweeps", {}, 2.0, -1.0, 0},
    };
    lidar_test::MovingTrail trail(0, 10);
    for (const SelectionCase &c : cases) {
        auto h = handler();
        odometry::LidarSampleList list = sweepsAt(c.sweepTimes);
        util::PointCloud out;
        h->processLidar(trail, list, out, 7, c.frameTime, Eigen::Matrix4d::Identity());
        EXPECT_NEAR(processedSweep(out), c.processed, 1e-4) << c.name;
        EXPECT_EQ(list.size(), c.left) << c.name;
    }
}

TEST(PointCloudHandler, EmptySweepOrTrailLeavesTheSweepForLater) {
    auto h = handler();
    odometry::LidarSampleList list = {std::make_shared<util::LidarSample>()};
    list.front()->kind = CALIBRATED_MODEL;
    util::PointCloud out;
    out.positions.push_back(Eigen::Vector3f::Ones());
    h->processLidar(lidar_test::MovingTrail(0, 10), list, out, 1, 0.5, Eigen::Matrix4d::Identity());
    EXPECT_EQ(list.size(), 1u);
    EXPECT_TRUE(out.positions.empty()) << "the output is emptied first";

    list = sweepsAt({1.0});
    // Equal bounds give a trail of size 0, so here the trail alone holds the sweep back: it has a
    // point and its kind is calibrated.
    h->processLidar(lidar_test::MovingTrail(0, 0), list, out, 1, 0.5, Eigen::Matrix4d::Identity());
    EXPECT_EQ(list.size(), 1u);
}

TEST(PointCloudHandler, UncalibratedSweepIsReportedOnceAndDropped) {
    auto h = handler();
    lidar_test::MovingTrail trail(0, 10);
    odometry::LidarSampleList list = {sweepAt(1.0, UNCALIBRATED_MODEL), sweepAt(2.0, UNCALIBRATED_MODEL), sweepAt(3.0)};
    util::PointCloud out;
    std::string printed;
    // The frame times pick the sweep at 1 s and then the one at 2 s, so each call drops one. The
    // captured texts are joined so that the search below also finds a repeat from the second call.
    for (double frameTime : {0.5, 1.5}) {
        testing::internal::CaptureStderr();
        const std::string error =
            errorOf([&] { h->processLidar(trail, list, out, 1, frameTime, Eigen::Matrix4d::Identity()); });
        printed += testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, "<no exception>");
        EXPECT_TRUE(out.positions.empty());
    }
    const std::string message = "Missing `imuToLidar` matrix (kind 3). Include it in `calibration.json`.";
    const std::size_t first = printed.find(message);
    ASSERT_NE(first, std::string::npos) << printed;
    EXPECT_EQ(printed.find(message, first + 1), std::string::npos) << "reported once";
    // Both uncalibrated sweeps are gone and the calibrated one behind them is processed.
    ASSERT_EQ(list.size(), 1u);
    h->processLidar(trail, list, out, 1, 2.5, Eigen::Matrix4d::Identity());
    EXPECT_NEAR(processedSweep(out), 3.0, 1e-4);
    EXPECT_TRUE(list.empty());
}

class RecordingVisualization : public odometry::PointCloudVisualization {
public:
    struct Call {
        int frameNumber;
        std::size_t points;
        bool raw;
    };
    std::vector<Call> calls;
    // The cloud is passed by reference, so its size is stored and nothing of it is held after the
    // call.
    void addPointCloud(int frameNumber, const util::PointCloud &cloud, const util::Colors *, bool raw) override {
        calls.push_back({frameNumber, cloud.positions.size(), raw});
    }
};

TEST(PointCloudHandler, VisualizationGetsTheCloudAndTheRawSweep) {
    odometry::Parameters parameters; // column step 4
    odometry::Parameters::Lidar lidar;
    lidar.model = CALIBRATED_MODEL;
    parameters.lidars.push_back(lidar);
    auto h = odometry::PointCloudHandler::build(parameters);
    RecordingVisualization visualization;
    h->connectDebugVisualization(&visualization);
    std::vector<util::LidarSample::Point> points;
    for (int k = 0; k < 10; ++k) points.push_back(point(Eigen::Vector3f(1, 0, 0), 5.0));
    odometry::LidarSampleList list = {
        std::make_shared<util::LidarSample>(lidar_test::sweep(CALIBRATED_MODEL, 5.0, points))};
    util::PointCloud out;
    h->processLidar(lidar_test::MovingTrail(0, 10), list, out, 42, 5.0, Eigen::Matrix4d::Identity());
    ASSERT_EQ(visualization.calls.size(), 2u);
    EXPECT_EQ(visualization.calls[0].frameNumber, 42);
    // Ten points with a step of 4 leave three, as with indices 0, 4 and 8; the raw call below gets
    // the full ten.
    EXPECT_EQ(visualization.calls[0].points, 3u);
    EXPECT_FALSE(visualization.calls[0].raw);
    EXPECT_EQ(visualization.calls[1].points, 10u);
    EXPECT_TRUE(visualization.calls[1].raw);
}

} // namespace

namespace {

TEST(ProjectPointsToFrames, PixelsPerFrameFromTheCurrentPose) {
    tracker::Camera::Parameters intrinsics;
    intrinsics.focalLengthX = intrinsics.focalLengthY = 400;
    intrinsics.principalPointX = 320;
    intrinsics.principalPointY = 240;
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::create(intrinsics, 640, 480, nullptr);
    // Two cameras looking along the device's x axis, the second 10 cm to its right.
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    // The rows make camera x = -y, y = -z and z = x of the device, so the point (4, 0.5, 0.2)
    // becomes (-0.5, -0.2, 4) and lands at pixel (270, 220).
    imuToCamera.topLeftCorner<3, 3>() << 0, -1, 0, 0, 0, -1, 1, 0, 0;
    test::TestFrame first(640, 480, 0), second(640, 480, 1);
    first.camera = second.camera = camera;
    first.imuToCameraMatrix = imuToCamera;
    second.imuToCameraMatrix = imuToCamera;
    // Device right is camera +x, so from 0.1 m further right the point's camera x goes from -0.5
    // to -0.6, and its pixel x from 270 to 260.
    second.imuToCameraMatrix.topRightCorner<3, 1>() = Eigen::Vector3d(-0.1, 0, 0);

    const lidar_test::MovingTrail trail(0, 10); // current pose at 10 s
    const Eigen::Matrix3d R = lidar_test::imuToWorldRotation(10.0);
    const Eigen::Vector3d p = lidar_test::devicePosition(10.0);
    // 4 m ahead, 0.5 m left and 0.2 m up of the device; then behind it.
    const std::vector<Eigen::Vector3d> points = {p + R * Eigen::Vector3d(4, 0.5, 0.2),
                                                 p + R * Eigen::Vector3d(-4, 0, 0)};
    // The leftover entry and the wrong outer size show that the output is rebuilt: one list per
    // frame, empty for the null one, so list indices keep matching frame indices.
    std::vector<std::vector<Eigen::Vector2f>> pixels = {{Eigen::Vector2f(7, 7)}};
    odometry::projectPointsToFrames(trail, {&first, nullptr, &second}, points, pixels);
    ASSERT_EQ(pixels.size(), 3u);
    ASSERT_EQ(pixels[0].size(), 2u);
    EXPECT_TRUE(pixels[0][0].isApprox(Eigen::Vector2f(320 - 400 * 0.5 / 4, 240 - 400 * 0.2 / 4), 1e-4f));
    // A point behind the camera keeps its slot, so index k in a frame's list still means point k.
    EXPECT_EQ(pixels[0][1], Eigen::Vector2f(-1, -1)) << "behind the camera";
    EXPECT_TRUE(pixels[1].empty());
    ASSERT_EQ(pixels[2].size(), 2u);
    EXPECT_TRUE(pixels[2][0].isApprox(Eigen::Vector2f(320 - 400 * 0.6 / 4, 240 - 400 * 0.2 / 4), 1e-4f));
}

} // namespace
