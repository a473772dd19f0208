#include "odometry/filter/ekf.h"
#include "odometry/pointcloud/point_cloud_handler.h"
#include "odometry/records/pose_trail_tracks.h"
#include "odometry/records/vio_adapter.h"
#include "parameters/parameters.h"
#include "support/test_frame.h"
#include "tracker/camera/camera.h"
#include "util/image/bitmap.h"
#include "util/math/quaternion.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int TRACK_WIDTH = 640, TRACK_HEIGHT = 480;
constexpr int TRACK_FRAME_NUMBER = 17;

Eigen::Matrix4d transform(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    t.topLeftCorner<3, 3>() = rotation;
    t.topRightCorner<3, 1>() = translation;
    return t;
}

class TrackCloudVisualization : public odometry::PointCloudVisualization {
public:
    int calls = 0;
    int frameNumber = -1;
    util::PointCloud cloud;
    void addPointCloud(int number, const util::PointCloud &c, const util::Colors *, bool raw) override {
        ++calls;
        frameNumber = number;
        cloud = c;
        EXPECT_FALSE(raw);
    }
};

// A filter at a known tilted pose with one earlier trail pose, a stereo rig
// looking along the device's x axis and a store whose newest entry sees
// points of a known scene. Track ids say what each track is for.
struct TrackPointScene {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::PoseTrailTracks> tracks;
    std::unique_ptr<odometry::EKFVioAdapter> adapter;
    std::shared_ptr<const tracker::Camera> camera;
    std::array<test::TestFrame, 2> frames{
        {test::TestFrame(TRACK_WIDTH, TRACK_HEIGHT, 0), test::TestFrame(TRACK_WIDTH, TRACK_HEIGHT, 1)}};
    tracker::FrameSet frameSet;
    Eigen::Matrix3d rotation = (Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()) *
                                Eigen::AngleAxisd(-0.1, Eigen::Vector3d(1, 1, 0).normalized()))
                                   .toRotationMatrix(); // IMU to world
    Eigen::Vector3d position = Eigen::Vector3d(3, -2, 1.5);
    // Expected records, frame 0 first, by track id.
    std::vector<odometry::TrackPoint> expected;
    std::vector<int> expectedFrame;
    std::mt19937 generator{5};

    TrackPointScene() {
        parameters.core.maxTriangulationDistance = 50.0;
        ekf = odometry::EKF::build(parameters);
        ekf->setInitialPose(position, util::quaternionToScalarFirst(Eigen::Quaterniond(rotation.transpose())), true);
        tracks = std::make_unique<odometry::PoseTrailTracks>(parameters);
        tracks->addFrame(TRACK_FRAME_NUMBER - 1, 0.0, 0.0);
        adapter = odometry::EKFVioAdapter::build(*ekf, *tracks, parameters);
        frameSet.number = TRACK_FRAME_NUMBER;

        tracker::Camera::Parameters intrinsics;
        intrinsics.focalLengthX = intrinsics.focalLengthY = 400;
        intrinsics.principalPointX = 320;
        intrinsics.principalPointY = 240;
        camera = tracker::Camera::create(intrinsics, TRACK_WIDTH, TRACK_HEIGHT, nullptr);
        const Eigen::Matrix3d cameraToImu = (Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitY()) *
                                             Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()))
                                                .toRotationMatrix();
        for (int k = 0; k < 2; ++k) {
            frames[std::size_t(k)].camera = camera;
            // The second camera 12 cm to the first's right.
            frames[std::size_t(k)].imuToCameraMatrix =
                transform(cameraToImu, Eigen::Vector3d(0.05, -0.12 * k, 0.02)).inverse();
        }
    }

    Eigen::Matrix4d worldToCamera(int frame) const {
        return frames[std::size_t(frame)].imuToCameraMatrix * transform(rotation, position).inverse();
    }

    // A random point ahead of camera `frame` at the given depth, in camera
    // coordinates.
    Eigen::Vector3d pointAhead(double depth) {
        std::uniform_real_distribution<double> lateral(-0.6, 0.6);
        return Eigen::Vector3d(lateral(generator) * depth, lateral(generator) * depth * 0.7, depth);
    }

    // The next frame: the filter keeps the pose as its newest trail pose.
    void advance() {
        ekf->setTime(0.0);
        ekf->augmentPoseTrail(-1);
        tracks->addFrame(TRACK_FRAME_NUMBER, 0.1, 0.1);
    }

    // Puts a track seen first in `frame` at camera point c into the newest
    // entry; `withDepth` false leaves it without a stereo point.
    void observe(int id, int frame, const Eigen::Vector3d &c, bool withDepth = true) {
        Eigen::Vector2d pixel;
        ASSERT_TRUE(camera->rayToPixel(c, pixel));
        odometry::PoseTrailTracks::TrackObservation &o = tracks->newestEntry().tracks[id];
        o.cameraIndex = {{frame, frame == 0 ? 1 : -1}};
        o.views[0].pixel = pixel;
        if (withDepth) o.inverseDepthPoint = Eigen::Vector3d(c.x() / c.z(), c.y() / c.z(), 1.0 / c.z());
    }

    void expect(int id, int frame, const Eigen::Vector3d &c) {
        odometry::TrackPoint p;
        p.trackId = id;
        Eigen::Vector2d pixel;
        camera->rayToPixel(c, pixel);
        p.pixel = pixel.cast<float>();
        p.position = (worldToCamera(frame).inverse() * c.homogeneous()).head<3>();
        expected.push_back(p);
        expectedFrame.push_back(frame);
    }

    // Tracks 0..7 in frame 0 and 20..24 in frame 1 are known; the others
    // are not collected for the reason their id range says.
    void populate() {
        observe(33, 0, pointAhead(3.0)); // only in the older entry
        advance();
        for (int id : {7, 3, 0, 5, 1, 6, 2, 4}) {
            const Eigen::Vector3d c = pointAhead(2.0 + id);
            observe(id, 0, c);
            expect(id, 0, c);
        }
        std::sort(expected.begin(), expected.end(),
                  [](const odometry::TrackPoint &a, const odometry::TrackPoint &b) { return a.trackId < b.trackId; });
        for (int id = 20; id < 25; ++id) {
            const Eigen::Vector3d c = pointAhead(1.0 + 0.5 * (id - 20));
            observe(id, 1, c);
            expect(id, 1, c);
        }
        observe(30, 0, pointAhead(4.0), false); // no stereo point, and stereo never triangulates
        observe(31, 0, pointAhead(60.0)); // beyond the distance limit
        observe(32, 2, pointAhead(3.0)); // first view in a frame that is missing
    }

    std::vector<odometry::TrackPoint> collect(odometry::PointCloudHandler &handler) {
        std::vector<odometry::TrackPoint> out(3); // emptied first
        handler.collectTrackPoints(*adapter, *tracks, {&frames[0], &frames[1], nullptr}, frameSet, out);
        return out;
    }
};

TEST(CollectTrackPoints, WorldPointsOfTheNewestTracksFrameByFrame) {
    TrackPointScene scene;
    scene.populate();
    auto handler = odometry::PointCloudHandler::build(scene.parameters);
    const std::vector<odometry::TrackPoint> out = scene.collect(*handler);
    ASSERT_EQ(out.size(), scene.expected.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        const odometry::TrackPoint &e = scene.expected[k];
        EXPECT_EQ(out[k].trackId, e.trackId) << k;
        EXPECT_TRUE(out[k].valid);
        EXPECT_LT((out[k].pixel - e.pixel).norm(), 1e-3f) << e.trackId;
        EXPECT_LT((out[k].position - e.position).norm(), 1e-9) << e.trackId;
    }
}

TEST(CollectTrackPoints, FollowsTheFilterFromCallToCall) {
    TrackPointScene scene;
    scene.populate();
    auto handler = odometry::PointCloudHandler::build(scene.parameters);
    scene.collect(*handler);
    // The filter moves 1 m up; the same camera points now lie 1 m higher.
    scene.position += Eigen::Vector3d(0, 0, 1);
    scene.ekf->setInitialPose(scene.position,
                              util::quaternionToScalarFirst(Eigen::Quaterniond(scene.rotation.transpose())), true);
    const std::vector<odometry::TrackPoint> out = scene.collect(*handler);
    ASSERT_EQ(out.size(), scene.expected.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        EXPECT_LT((out[k].position - scene.expected[k].position - Eigen::Vector3d(0, 0, 1)).norm(), 1e-9) << k;
    }
}

TEST(CollectTrackPoints, NoTracksGiveNothing) {
    TrackPointScene scene;
    scene.advance();
    auto handler = odometry::PointCloudHandler::build(scene.parameters);
    EXPECT_TRUE(scene.collect(*handler).empty());
}

// Colour copy of the first frame: (x / 4, y / 4, 77) bytes at (x, y).
std::shared_ptr<util::Bitmap> colorImage() {
    std::shared_ptr<util::Bitmap> b =
        util::Bitmap::createZeroed(TRACK_WIDTH, TRACK_HEIGHT, 3, util::Bitmap::DataType::UINT8);
    for (int y = 0; y < TRACK_HEIGHT; ++y) {
        for (int x = 0; x < TRACK_WIDTH; ++x) b->getMat().at<cv::Vec3b>(y, x) = cv::Vec3b(x / 4, y / 4, 77);
    }
    return b;
}

// Grey image of the second frame: (x + y) / 8 at (x, y).
std::shared_ptr<util::Bitmap> greyImage() {
    std::shared_ptr<util::Bitmap> b =
        util::Bitmap::createZeroed(TRACK_WIDTH, TRACK_HEIGHT, 1, util::Bitmap::DataType::UINT8);
    for (int y = 0; y < TRACK_HEIGHT; ++y) {
        for (int x = 0; x < TRACK_WIDTH; ++x) b->getMat().at<std::uint8_t>(y, x) = std::uint8_t((x + y) / 8);
    }
    return b;
}

TEST(CollectTrackPoints, DisplayShowsThePointsInEachCameraWithTheImageColours) {
    TrackPointScene scene;
    scene.populate();
    scene.frames[0].bitmap = greyImage(); // not used: the colour copy is
    scene.frames[0].colorBitmap = colorImage();
    scene.frames[1].bitmap = greyImage();
    auto handler = odometry::PointCloudHandler::build(scene.parameters);
    TrackCloudVisualization visualization;
    handler->connectDebugVisualization(&visualization);
    const std::vector<odometry::TrackPoint> out = scene.collect(*handler);

    ASSERT_EQ(visualization.calls, 1);
    EXPECT_EQ(visualization.frameNumber, TRACK_FRAME_NUMBER);
    const util::PointCloud &cloud = visualization.cloud;
    ASSERT_EQ(cloud.positions.size(), out.size());
    ASSERT_EQ(cloud.colors.size(), out.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        const int frame = scene.expectedFrame[k];
        const Eigen::Vector3d c = (scene.worldToCamera(frame) * scene.expected[k].position.homogeneous()).head<3>();
        EXPECT_LT((cloud.positions[k].cast<double>() - c).norm(), 1e-5) << k;
        std::array<std::uint8_t, 3> rgb;
        cloud.colors.getRgb(k, rgb);
        const int x = int(scene.expected[k].pixel.x()), y = int(scene.expected[k].pixel.y());
        if (frame == 0) {
            EXPECT_EQ(rgb, (std::array<std::uint8_t, 3>{{std::uint8_t(x / 4), std::uint8_t(y / 4), 77}})) << k;
        } else {
            const auto g = std::uint8_t((x + y) / 8);
            EXPECT_EQ(rgb, (std::array<std::uint8_t, 3>{{g, g, g}})) << k;
        }
    }
}

} // namespace
