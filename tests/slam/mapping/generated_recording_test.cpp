// The generated stereo walk, read back through the test-support reader: the
// frames, the ground-truth poses and the depth must describe one scene, since
// the mapping tests measure their map points against them.

#include "support/exception_message.h"
#include "support/generated_walk_test.h"
#include "support/scratch_folder.h"
#include "support/synthetic_recording.h"

#include "tracker/descriptors/descriptors.h"
#include "tracker/frame/image.h"
#include "util/image/bitmap.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

// The walk's room (tools/synthetic/scene.py): every pixel sees one of its walls.
const Eigen::Vector3d walkRoomLow(-4.0, -3.0, 0.0);
const Eigen::Vector3d walkRoomHigh(4.0, 3.0, 3.0);

Eigen::Vector3d walkTransform(const Eigen::Matrix4d &transform, const Eigen::Vector3d &point) {
    return transform.topLeftCorner<3, 3>() * point + transform.topRightCorner<3, 1>();
}

// Distance of a point from the nearest wall of the room.
double walkWallDistance(const Eigen::Vector3d &point) {
    const Eigen::Vector3d toLow = (point - walkRoomLow).cwiseAbs(), toHigh = (walkRoomHigh - point).cwiseAbs();
    return std::min(toLow.minCoeff(), toHigh.minCoeff());
}

// Bilinear grey level; negative outside the image.
double walkGrey(const cv::Mat &image, const Eigen::Vector2d &pixel) {
    const int x = int(std::floor(pixel.x())), y = int(std::floor(pixel.y()));
    if (x < 0 || y < 0 || x + 1 >= image.cols || y + 1 >= image.rows) return -1.0;
    const double a = pixel.x() - x, b = pixel.y() - y;
    auto at = [&](int r, int c) { return double(image.at<std::uint8_t>(r, c)); };
    return (1 - b) * ((1 - a) * at(y, x) + a * at(y, x + 1)) + b * ((1 - a) * at(y + 1, x) + a * at(y + 1, x + 1));
}

class GeneratedStereoWalk : public test::GeneratedStereoWalkTest {
protected:
    // World points of the walls seen by camera 0 of frame `index`, placed
    // through the depth image, on a grid of pixels.
    static std::vector<Eigen::Vector3d> wallPoints(std::size_t index) {
        const test::SyntheticFrame &frame = walk->frames.at(index);
        tracker::FrameSet::FrameList scratch;
        const std::shared_ptr<tracker::DepthFrame> depth = frame.frameSet->depthSourceFrame(scratch);
        const Eigen::Matrix4d cameraToWorld = frame.worldToCamera[0].inverse();
        std::vector<Eigen::Vector3d> points;
        for (int y = 10; y < 400; y += 37) {
            for (int x = 10; x < 640; x += 41) {
                Eigen::Vector3d ray;
                EXPECT_TRUE(walk->cameras[0]->pixelToRay(Eigen::Vector2d(x, y), ray));
                const float distance = depth->getDistance({float(x), float(y)});
                EXPECT_GT(distance, 0.0f);
                points.push_back(walkTransform(cameraToWorld, ray * double(distance)));
            }
        }
        return points;
    }
};

TEST_F(GeneratedStereoWalk, FrameSetsHoldBothCamerasAndTheFirstCamerasDepth) {
    ASSERT_EQ(walk->frames.size(), 46u);
    ASSERT_EQ(walk->cameras.size(), 2u);
    EXPECT_TRUE(walk->hasDepth);
    for (std::size_t i = 0; i < walk->frames.size(); ++i) {
        const test::SyntheticFrame &frame = walk->frames[i];
        EXPECT_EQ(frame.number, int(i));
        EXPECT_NEAR(frame.time, double(i) / 30.0, 1e-9);
        ASSERT_EQ(frame.worldToCamera.size(), 2u);
        tracker::FrameSet::FrameList scratch;
        const tracker::FrameSet &set = *frame.frameSet;
        ASSERT_EQ(set.vioFrameCount(scratch), 2u);
        for (std::size_t c = 0; c < 2; ++c) {
            EXPECT_EQ(set.vioFrameShared(c, scratch), walk->cameras[c]);
            const cv::Mat *image = set.vioFrameMat(c, scratch);
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(image->cols, 640);
            EXPECT_EQ(image->rows, 400);
        }
        EXPECT_TRUE(set.hasDepthData(scratch));
        ASSERT_NE(set.depthSourceFrame(scratch), nullptr);
    }
}

// Depth distances (not z values) along the engine camera's rays, placed with
// the ground-truth pose, land on the room's walls: at the image edges a z value
// read as a distance would put them up to a fifth short.
TEST_F(GeneratedStereoWalk, DepthAlongTheCameraRaysLandsOnTheWalls) {
    for (std::size_t index : {0u, 22u, 45u}) {
        for (const Eigen::Vector3d &point : wallPoints(index)) EXPECT_LT(walkWallDistance(point), 0.004) << index;
    }
}

// A wall point seen in one frame is seen again at the same place later: the
// second frame's depth gives its distance from that frame's camera, and both
// cameras' images show the same grey there. This ties poses, cameras, images
// and depth of different frames and cameras to one scene.
TEST_F(GeneratedStereoWalk, WallPointsAgreeAcrossFramesAndCameras) {
    const std::vector<Eigen::Vector3d> points = wallPoints(5);
    const test::SyntheticFrame &first = walk->frames[5], &later = walk->frames[25];
    tracker::FrameSet::FrameList scratch;
    const std::shared_ptr<tracker::DepthFrame> laterDepth = later.frameSet->depthSourceFrame(scratch);
    const cv::Mat firstImage = first.frameSet->vioFrameMat(0, scratch)->clone();
    int checked = 0;
    double greyDifference = 0.0;
    for (const Eigen::Vector3d &point : points) {
        Eigen::Vector2d firstPixel, laterPixel, laterSecondPixel;
        const Eigen::Vector3d inLater = walkTransform(later.worldToCamera[0], point);
        const Eigen::Vector3d inLaterSecond = walkTransform(later.worldToCamera[1], point);
        if (!walk->cameras[0]->rayToPixel(walkTransform(first.worldToCamera[0], point), firstPixel) ||
            inLater.z() < 0.3 || !walk->cameras[0]->rayToPixel(inLater, laterPixel) ||
            !walk->cameras[1]->rayToPixel(inLaterSecond, laterSecondPixel) ||
            !walk->cameras[0]->isValidPixel(laterPixel) || !walk->cameras[1]->isValidPixel(laterSecondPixel))
            continue;
        // Depth is read at the pixel the point falls in, whose centre sees a
        // slightly different part of the wall.
        const float distance = laterDepth->getDistance({float(laterPixel.x()), float(laterPixel.y())});
        EXPECT_NEAR(distance, inLater.norm(), 0.01 * inLater.norm());
        const double a = walkGrey(firstImage, firstPixel);
        const double b = walkGrey(*later.frameSet->vioFrameMat(1, scratch), laterSecondPixel);
        if (a < 0.0 || b < 0.0) continue;
        greyDifference += std::abs(a - b);
        ++checked;
    }
    ASSERT_GT(checked, 40);
    // Noise, interpolation and the texture's mip level leave a few grey levels;
    // a wrong pose or camera leaves the texture's spread of about forty.
    EXPECT_LT(greyDifference / checked, 8.0);
}

TEST_F(GeneratedStereoWalk, PoseTrailAndCameraMotionFollowTheGroundTruth) {
    const auto trail = test::groundTruthPoseTrail(*walk, 5, 3, 2e-6, 3e-6);
    ASSERT_EQ(trail.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(trail[k].frameNumber, int(5 - k));
        EXPECT_EQ(trail[k].cameraPose, walk->frames[5 - k].worldToCamera[0]);
    }
    EXPECT_EQ(trail[0].linkUncertainty(0, 0), 2e-6);
    EXPECT_EQ(trail[0].linkUncertainty(2, 5), 3e-6);
    EXPECT_EQ(trail[0].linkUncertainty(0, 1), 0.0);
    EXPECT_TRUE(trail[2].linkUncertainty.isZero());
    EXPECT_EQ(test::groundTruthPoseTrail(*walk, 1, 5).size(), 2u);

    // The motion at a frame carries its camera to about the next frame's pose:
    // central differences miss what the motion changes within a frame (the
    // walk's head turns accelerate at over 1 rad/s²), while a motion in the
    // wrong frame or with the wrong sign misses by the whole step.
    // After the 0.3 s ramp from rest, where central differences lag the acceleration.
    for (std::size_t index : {12u, 25u, 44u}) {
        SCOPED_TRACE(index);
        const slam::Slam::Input::CameraMotion motion = test::groundTruthCameraMotion(*walk, index);
        const Eigen::Matrix4d now = walk->frames[index].worldToCamera[0].inverse();
        const Eigen::Matrix4d next = walk->frames[index + 1].worldToCamera[0].inverse();
        const double dt = walk->frames[index + 1].time - walk->frames[index].time;
        const Eigen::Matrix3d turn = now.topLeftCorner<3, 3>().transpose() * next.topLeftCorner<3, 3>();
        const Eigen::Matrix3d predictedTurn =
            Eigen::AngleAxisd(motion.angularVelocity.norm() * dt, motion.angularVelocity.normalized())
                .toRotationMatrix();
        EXPECT_LT(Eigen::AngleAxisd(predictedTurn.transpose() * turn).angle(),
                  0.25 * Eigen::AngleAxisd(turn).angle() + 1e-5);
        const Eigen::Vector3d step = next.topRightCorner<3, 1>() - now.topRightCorner<3, 1>();
        const Eigen::Vector3d predictedStep = now.topLeftCorner<3, 3>() * motion.velocity * dt;
        EXPECT_LT((predictedStep - step).norm(), 0.25 * step.norm());
    }
}

// Key points placed through the depth lie on the walls, to the millimetre
// that the depth images resolve, and keep their descriptors.
TEST_F(GeneratedStereoWalk, GroundTruthKeyPointsLieOnTheWalls) {
    const std::unique_ptr<slam::Descriptors> descriptors = slam::Descriptors::build(*walk->parameters);
    const auto detector = descriptors->buildDetector(640, 400, 500, 0.0f, *walk->parameters);
    const test::GroundTruthKeyPoints found = test::groundTruthKeyPoints(*walk, 30, *detector);
    ASSERT_EQ(found.worldPoints.size(), found.keyPoints.size());
    ASSERT_GT(found.keyPoints.size(), 300u);
    std::size_t placed = 0;
    for (std::size_t i = 0; i < found.worldPoints.size(); ++i) {
        if (!found.worldPoints[i].allFinite()) continue;
        ++placed;
        EXPECT_LT(walkWallDistance(found.worldPoints[i]), 0.001) << i;
        EXPECT_GT(found.keyPoints.descriptorCount[i], 0u);
    }
    // Only key points on a crease between two walls go without.
    EXPECT_GT(placed, found.keyPoints.size() * 9 / 10);
}

// Tracks of the key points found in the first frame, reported later: their
// pixels are where the rendered depth gives their distance, they keep their
// ids while seen, and the second camera sees most of them.
TEST_F(GeneratedStereoWalk, GroundTruthTracksFollowTheirPointsThroughTheFrames) {
    const std::unique_ptr<slam::Descriptors> descriptors = slam::Descriptors::build(*walk->parameters);
    const auto detector = descriptors->buildDetector(640, 400, 500, 0.0f, *walk->parameters);
    std::vector<Eigen::Vector3d> points;
    for (const Eigen::Vector3d &point : test::groundTruthKeyPoints(*walk, 0, *detector).worldPoints)
        if (point.allFinite()) points.push_back(point);
    // Behind the first camera: never seen, so never a track.
    const Eigen::Matrix4d firstCameraToWorld = walk->frames[0].worldToCamera[0].inverse();
    points.push_back(walkTransform(firstCameraToWorld, Eigen::Vector3d(0.0, 0.0, -1.0)));

    const std::vector<tracker::Feature> first = test::groundTruthTracks(*walk, 0, points);
    EXPECT_EQ(first.size(), points.size() - 1);
    const std::size_t index = 15;
    const std::vector<tracker::Feature> later = test::groundTruthTracks(*walk, index, points);
    ASSERT_GT(later.size(), first.size() / 2);
    tracker::FrameSet::FrameList scratch;
    const std::shared_ptr<tracker::DepthFrame> depth = walk->frames[index].frameSet->depthSourceFrame(scratch);
    std::size_t stereo = 0;
    for (const tracker::Feature &track : later) {
        ASSERT_LT(std::size_t(track.id), points.size()) << "seen in every frame since the first";
        EXPECT_EQ(track.trackLength, index + 1);
        EXPECT_EQ(track.frameNumber, walk->frames[index].number);
        ASSERT_TRUE(track.isValidView(0));
        EXPECT_NEAR(depth->getDistance(track.point[0]), track.depth, 0.01 * track.depth) << track.id;
        if (track.isValidView(1)) ++stereo;
    }
    EXPECT_GT(stereo, later.size() * 8 / 10);
}

// A point the camera turns away from and back to returns on a new track.
TEST(GroundTruthTracks, APointSeenAgainAfterABreakStartsANewTrack) {
    test::SyntheticRecording recording;
    tracker::Camera::Parameters pinhole;
    pinhole.focalLengthX = pinhole.focalLengthY = 50.0;
    pinhole.principalPointX = 32.0;
    pinhole.principalPointY = 24.0;
    recording.cameras.push_back(tracker::Camera::create(pinhole, 64, 48));
    const Eigen::Matrix4d facing = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d away = Eigen::Matrix4d::Identity();
    away.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
    for (const Eigen::Matrix4d &pose : {facing, facing, away, facing}) {
        test::SyntheticFrame frame;
        frame.number = int(recording.frames.size()) + 100;
        frame.worldToCamera.push_back(pose);
        recording.frames.push_back(frame);
    }
    const std::vector<Eigen::Vector3d> points{{5.0, 0.0, 2.0}, {0.2, 0.1, 2.0}};
    const std::vector<tracker::Feature> second = test::groundTruthTracks(recording, 1, points);
    ASSERT_EQ(second.size(), 1u); // the first point is outside the image
    EXPECT_EQ(second[0].id, 1);
    EXPECT_EQ(second[0].trackLength, 2u);
    EXPECT_EQ(second[0].frameNumber, 101);
    EXPECT_NEAR(second[0].point[0].x, 32.0 + 50.0 * 0.1, 1e-4);
    EXPECT_NEAR(second[0].point[0].y, 24.0 + 50.0 * 0.05, 1e-4);
    EXPECT_NEAR(second[0].depth, std::sqrt(4.05), 1e-6);
    EXPECT_EQ(second[0].status[1], tracker::Feature::NO_VIEW);
    EXPECT_TRUE(test::groundTruthTracks(recording, 2, points).empty());
    const std::vector<tracker::Feature> fourth = test::groundTruthTracks(recording, 3, points);
    ASSERT_EQ(fourth.size(), 1u);
    EXPECT_EQ(fourth[0].id, 3 * 2 + 1);
    EXPECT_EQ(fourth[0].trackLength, 1u);
}

TEST(GeneratedRecordingReader, RefusesFoldersItCannotRead) {
    ScratchFolder folder("GeneratedRecordingReader");
    EXPECT_EQ(errorOf([&] { test::readSyntheticRecording(folder.str()); }),
              "Orvanta error: cannot open " + folder.file("calibration.json"));
    folder.write("calibration.json", R"({"cameras": [{"model": "pinhole", "focalLengthX": 100.0,
        "focalLengthY": 100.0, "principalPointX": 16.0, "principalPointY": 10.0, "imageWidth": 32,
        "imageHeight": 20, "imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]})");
    folder.write("data.jsonl", "{\"frames\":[{\"cameraInd\":0}],\"number\":0,\"time\":0.0}\n");
    EXPECT_EQ(errorOf([&] { test::readSyntheticRecording(folder.str()); }),
              "Orvanta error: " + folder.file("data.jsonl") +
                  " has 1 frames lines but 0 groundTruth lines; generate the recording with --groundtruth-lines");
    folder.write("data.jsonl", "{\"frames\":[{\"cameraInd\":0}],\"number\":0,\"time\":0.0}\n"
                               "{\"groundTruth\":{\"position\":{\"x\":0,\"y\":0,\"z\":0},"
                               "\"orientation\":{\"x\":0,\"y\":0,\"z\":0,\"w\":1}},\"time\":0.0}\n");
    EXPECT_EQ(errorOf([&] { test::readSyntheticRecording(folder.str()); }),
              "Orvanta error: cannot read the image " + folder.str() + "/frames1/00000000.png");
    folder.write("data.jsonl", "{\"groundTruth\":{\"position\":{\"x\":0}},\"time\":0.0}\n");
    EXPECT_EQ(errorOf([&] {
                  test::readSyntheticRecording(folder.str());
              }).rfind("Orvanta error: " + folder.file("data.jsonl") + " line 1: ", 0),
              0u);
}

} // namespace
