/*
 * Exercises depth frames from single-pixel lookups, with aligned and separate depth cameras, to
 * point clouds with normals, transforms and pooled copies shared between images, and depth
 * computed from stereo pairs. A depth frame is first reset with its size, scale, cameras and
 * transforms, then given a bitmap, and queried after that. A lookup without depth returns -1. The
 * last test goes the whole way: it renders a wall through two distorting lenses, lets the
 * rectifier mark the pair, attaches disparity depth and measures how far the points lie from the
 * wall.
 */
#include "frame_fixtures.h"

#include "support/exception_message.h"
#include "support/synthetic_images.h"
#include "tracker/frame/depth_frame_factory.h"
#include "tracker/frame/frame_rectifier.h"
#include "tracker/frame/image.h"
#include "tracker/frame/image_with_depth_map.h"
#include "tracker/frame/stereo_disparity.h"
#include "util/sensors/point_cloud.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

using tracker::DepthFrame;

namespace {

// As the colour camera's transform the identity lets the tests write expected points directly in
// that camera's axes.
const Eigen::Matrix4d I4 = Eigen::Matrix4d::Identity();

// Tests change parameters after the frame exists and expect the change to take effect, so the
// frame has to keep reading this object. Declaring parameters first builds it before the frame and
// destroys it after.
struct DepthFixture : testing::Test {
    odometry::Parameters parameters;
    std::unique_ptr<DepthFrame> frame = DepthFrame::create(parameters);
};

TEST_F(DepthFixture, AlignedHalfResolutionDepthIsReadAtTheScaledPixel) {
    auto camera = test::pinhole(640, 480, 500.0);
    frame->reset(640, 480, 0.001, true, camera, camera, I4, nullptr);
    auto depth = test::depthBitmap(320, 240, 1000);
    // Matrices are indexed by row and then column, so this is x = 50, y = 25. The colour pixel
    // (101.7, 51.2) halves to (50.85, 25.6), and the lookup is expected to round that down.
    depth->getMat().at<std::uint16_t>(25, 50) = 2000;
    frame->setDepthBitmap(depth, nullptr);
    Eigen::Vector3d point;
    const float r = frame->getPoint({101.7f, 51.2f}, point);
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(50, 25), ray));
    // Stored depth is the z coordinate, not the length of the ray: 2000 units of 0.001 m give z =
    // 2, so the ray is scaled until its z is 2.
    const Eigen::Vector3d expected = ray * (2.0 / ray.z());
    EXPECT_LT((point - expected).norm(), 1e-6);
    // getPoint returns the squared distance to the point, while getDistance returns the plain one.
    EXPECT_NEAR(r, expected.squaredNorm(), 1e-4);
    EXPECT_NEAR(frame->getDistance({101.7f, 51.2f}), expected.norm(), 1e-5);

    // The bitmap is not set again, yet the lookups must see this zero: the frame reads the same
    // 16-bit pixels that the test holds.
    depth->getMat().at<std::uint16_t>(25, 50) = 0;
    tracker::Image::Point3 p3;
    EXPECT_EQ(frame->getPoint({101.7f, 51.2f}, point), -1.0f);
    EXPECT_EQ(frame->unprojectDepthPixel(50, 25, p3), -1.0f);
    EXPECT_EQ(frame->getDistance({101.7f, 51.2f}), -1.0f);
    EXPECT_EQ(frame->unprojectDepthPixel(320, 0, p3), -1.0f); // outside reads as no depth
}

TEST_F(DepthFixture, EightBitDepthIsWidenedAndOtherLayoutsRefused) {
    auto camera = test::pinhole(8, 8, 10.0);
    frame->reset(8, 8, 0.5, true, camera, camera, I4, nullptr);
    frame->setDepthBitmap(test::greyBitmap(8, 8, 4), nullptr);
    EXPECT_EQ(frame->getDepthBitmap()->getMat().type(), CV_16UC1);
    tracker::Image::Point3 p;
    // The return value is the squared distance again, here 2 * 2 = 4.
    EXPECT_NEAR(frame->unprojectDepthPixel(4, 4, p), 4.0f, 1e-6); // (0, 0, 2) from 4 units of 0.5 m
    auto colour = util::Bitmap::createZeroed(8, 8, 3, util::Bitmap::DataType::UINT8);
    EXPECT_EQ(
        errorOf([&] { frame->setDepthBitmap(std::move(colour), nullptr); }),
        "Orvanta error: Depth images must have one 8- or 16-bit unsigned channel (got 3 channels, OpenCV depth 0).");
}

// Depth camera 0.1 m to the right of the colour camera, looking at a plane
// 2 m away; the colour pixel's ray is searched in the depth image.
TEST_F(DepthFixture, UnalignedDepthIsFoundWhereTheSurfaceCrossesTheRay) {
    auto colour = test::pinhole(320, 240, 250.0), depthCamera = test::pinhole(160, 120, 120.0);
    const Eigen::Matrix4d imuToDepth = test::imuToCamera(Eigen::Vector3d(0.1, 0, 0));
    frame->reset(320, 240, 0.001, false, colour, depthCamera, I4, &imuToDepth);
    frame->setDepthBitmap(test::depthBitmap(160, 120, 2000), nullptr);
    // For the centre pixel the surface point (0, 0, 2) lies 0.1 m left of the depth camera's axis,
    // which is 120 * 0.1 / 2 = 6 depth pixels. The other two pixels look towards the image edges.
    for (auto pixel : {tracker::Image::Point{160.0f, 120.0f}, {40.0f, 200.0f}, {300.0f, 30.0f}}) {
        Eigen::Vector3d point;
        const float r = frame->getPoint(pixel, point);
        ASSERT_GT(r, 0.0f);
        EXPECT_NEAR(point.z(), 2.0, 0.03);
        Eigen::Vector2d back;
        ASSERT_TRUE(colour->rayToPixel(point, back));
        // The tolerance on z allows for the search, but the point must project back almost
        // exactly: it has to lie on the colour pixel's ray, not on the ray of the depth pixel that
        // was hit.
        EXPECT_NEAR(back.x(), pixel.x, 1e-6);
        EXPECT_NEAR(back.y(), pixel.y, 1e-6);
    }
}

TEST_F(DepthFixture, UnalignedLookupWithoutASearchSegmentHasNoDepth) {
    // The depth camera looks backwards: no point of the colour ray projects.
    auto colour = test::pinhole(320, 240, 250.0), depthCamera = test::pinhole(160, 120, 120.0);
    const Eigen::Matrix4d imuToDepth = test::imuToCamera(
        Eigen::Vector3d(0.1, 0, 0), Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix());
    frame->reset(320, 240, 0.001, false, colour, depthCamera, I4, &imuToDepth);
    frame->setDepthBitmap(test::depthBitmap(160, 120, 2000), nullptr);
    // A recognisable start value shows that a failed lookup leaves the output point untouched.
    Eigen::Vector3d point(7, 7, 7);
    EXPECT_EQ(frame->getPoint({160.0f, 120.0f}, point), -1.0f);
    EXPECT_EQ(frame->getDistance({160.0f, 120.0f}), -1.0f);
    EXPECT_EQ(point, Eigen::Vector3d(7, 7, 7));
}

TEST_F(DepthFixture, PointCloudWithNormalsOfATiltedPlane) {
    // A stride of 2 keeps every second column and row, so 160 by 120 pixels give the 80 by 60
    // points expected below.
    parameters.tracker.depthPointCloudStride = 2;
    parameters.tracker.lidarNormals = true;
    parameters.tracker.normalWindow = 2;
    parameters.tracker.normalMaxDistance = 0.2f;
    // n . X = 1.5 with n pointing away from the camera, 20 degrees off its axis.
    const Eigen::Vector3d n = Eigen::AngleAxisd(0.35, Eigen::Vector3d::UnitX()) * Eigen::Vector3d::UnitZ();
    auto camera = test::pinhole(160, 120, 100.0);
    auto depth = test::depthBitmap(160, 120, 0);
    for (int y = 0; y < 120; ++y) {
        for (int x = 0; x < 160; ++x) {
            Eigen::Vector3d ray;
            camera->pixelToRay(Eigen::Vector2d(x, y), ray);
            const Eigen::Vector3d r = ray / ray.z();
            // A point on this pixel's ray is z * r with r.z = 1, so n . X = 1.5 gives z = 1.5 / (n
            // . r), or 1500 / (n . r) in millimetres. On the optical axis n . r = cos(0.35) =
            // 0.939, which stores 1597.
            depth->getMat().at<std::uint16_t>(y, x) = std::uint16_t(std::lround(1500.0 / n.dot(r)));
        }
    }
    frame->reset(160, 120, 0.001, true, camera, camera, I4, nullptr);
    frame->setDepthBitmap(depth, nullptr);
    std::shared_ptr<util::PointCloud> cloud = frame->getPointCloud();
    ASSERT_EQ(cloud->positions.size(), 80u * 60u);
    ASSERT_EQ(cloud->normals.size(), cloud->positions.size());
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < cloud->positions.size(); ++i) {
        const Eigen::Vector3d p = cloud->positions[i].cast<double>();
        sum += p;
        // The tolerance leaves room for depth rounded to whole millimetres.
        EXPECT_NEAR(n.dot(p), 1.5, 0.002);
        // The normal must point against n, back towards the camera, and a cosine of 0.995 allows
        // about 5.7 degrees of error.
        EXPECT_GT(-n.dot(cloud->normals[i].cast<double>()), 0.995) << i; // faces the camera
    }
    EXPECT_LT((cloud->center.cast<double>() - sum / double(cloud->positions.size())).norm(), 1e-5);

    // Cached until the next reset.
    depth->getMat().setTo(0);
    EXPECT_EQ(frame->getPointCloud(), cloud);
    EXPECT_EQ(cloud->positions.size(), 80u * 60u);
    frame->reset(160, 120, 0.001, true, camera, camera, I4, nullptr);
    frame->setDepthBitmap(depth, nullptr);
    // The reset drops the contents but not the object: the next cloud is built in the same one, so
    // a caller still holding the pointer sees it change. All depth is zero by now, hence no
    // points.
    EXPECT_EQ(frame->getPointCloud(), cloud);
    EXPECT_TRUE(cloud->positions.empty());
}

TEST_F(DepthFixture, PointCloudBoundsAreStrictAndLonePointsGetNoNormal) {
    // Principal point at pixel (0, 0): its depth of 1 m is a point at 1 m.
    std::shared_ptr<const tracker::Camera> camera =
        tracker::Camera::create(test::pinholeParameters(10.0, 0.0, 0.0), 4, 4);
    auto depth = test::depthBitmap(4, 4, 0);
    depth->getMat().at<std::uint16_t>(0, 0) = 1000;
    parameters.tracker.depthPointCloudStride = 1;
    // The point lies at exactly 1 m, so a limit of 1.0 drops it and 1.01 keeps it. With normals
    // on, it has no neighbours to fit a plane to and is left out altogether.
    for (auto [maxRange, normals, expected] : {std::tuple{1.0f, false, 0u}, {1.01f, false, 1u}, {1.01f, true, 0u}}) {
        parameters.tracker.pointCloudMaxRange = maxRange;
        parameters.tracker.lidarNormals = normals;
        // Without a reset each round would get the cloud cached by the previous one, whatever the
        // new parameters say.
        frame->reset(4, 4, 0.001, true, camera, camera, I4, nullptr);
        frame->setDepthBitmap(depth, nullptr);
        EXPECT_EQ(frame->getPointCloud()->positions.size(), expected) << maxRange << " " << normals;
    }
}

TEST(DepthSharedData, TransformsAndPooledDepthCopies) {
    odometry::Parameters parameters;
    // With one camera there is no second view, and both transforms stay the identity.
    tracker::ImageWithDepthMap::SharedDataBase single(parameters, {test::imuToCamera(Eigen::Vector3d(1, 2, 3))});
    EXPECT_EQ(single.primaryToSecondary, Eigen::Matrix4d::Identity());
    EXPECT_EQ(single.secondaryToPrimary, Eigen::Matrix4d::Identity());

    const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    tracker::ImageWithDepthMap::SharedDataBase pair(
        parameters,
        {test::imuToCamera(Eigen::Vector3d(0.1, 0, 0)), test::imuToCamera(Eigen::Vector3d(0.3, 0.1, 0), turn)});
    // The primary camera's origin, seen from the secondary camera.
    const Eigen::Vector3d expected = turn.transpose() * Eigen::Vector3d(-0.2, -0.1, 0);
    // The offset between the centres is (0.1, 0, 0) - (0.3, 0.1, 0) = (-0.2, -0.1, 0), turned into
    // the secondary camera's axes by the transposed rotation.
    EXPECT_LT(((pair.primaryToSecondary * Eigen::Vector4d(0, 0, 0, 1)).head<3>() - expected).norm(), 1e-12);
    EXPECT_TRUE((pair.secondaryToPrimary * pair.primaryToSecondary).isIdentity(1e-12));

    // Both copies are held at once, so the pool must not hand out the same buffer twice. Eight-bit
    // input is widened on the way, with its values unchanged.
    auto a = pair.copyDepthImage(*test::greyBitmap(6, 4, 9)), b = pair.copyDepthImage(*test::greyBitmap(6, 4, 3));
    EXPECT_NE(a, b);
    EXPECT_EQ(a->getMat().type(), CV_16UC1);
    EXPECT_EQ(a->getMat().at<std::uint16_t>(1, 1), 9);
    EXPECT_EQ(b->getMat().at<std::uint16_t>(1, 1), 3);
}

TEST(DepthFrameFactory, AttachesDisparityDepthOnlyToRectifiedPairs) {
    odometry::Parameters parameters;
    auto factory = tracker::DepthFrameFactory::create(parameters);
    test::SetBuilder b;
    for (int i = 0; i < 2; ++i) b.add(test::greyBitmap(64, 48, 50)).camera = test::pinhole(64, 48, 40.0);
    b.build();
    std::vector<tracker::Frame *> frames = {b.set.frames[0].get(), b.set.frames[1].get()};
    factory->attachStereoDepth(frames);
    EXPECT_FALSE(b.set.frames[0]->depthFrame);
    // A reprojection matrix is what marks a pair as rectified. The identity is enough here, since
    // the test looks at whether depth is attached and not at its values.
    b.set.frames[0]->stereoReprojection = Eigen::Matrix4d::Identity();
    factory->attachStereoDepth(frames);
    ASSERT_TRUE(b.set.frames[0]->depthFrame);
    EXPECT_TRUE(b.set.frames[0]->depthFrame->hasDepthBitmap());
    // Disparity is kept as signed 16-bit values, unlike the unsigned depth images above.
    EXPECT_EQ(b.set.frames[0]->depthFrame->getDepthBitmap()->getMat().type(), CV_16SC1);
    EXPECT_EQ(b.set.frames[0]->depthFrame->getCamera(), b.set.frames[0]->camera);
    auto attached = b.set.frames[0]->depthFrame;
    factory->attachStereoDepth(frames);
    EXPECT_EQ(b.set.frames[0]->depthFrame, attached); // already has depth
}

// A wall 2 m in front of a stereo pair (0.2 m baseline), seen through lenses
// that distort: rendered through each camera's own model, so that the depth
// made from the pair must undo the distortion to land on the wall.
struct DistortedRig {
    // Also used as the suffix of the test name, so it may hold only letters, digits and
    // underscores.
    std::string name;
    tracker::Camera::Parameters camera;
};

// GoogleTest finds this overload through the argument's namespace and prints the name in failure
// messages instead of the raw bytes.
void PrintTo(const DistortedRig &rig, std::ostream *out) { *out << rig.name; }

constexpr double WALL_DISTANCE = 2.0;

// The wall's texture: 2 cm texels over 12 m by 7 m, centred in front of the
// first camera.
std::shared_ptr<util::Bitmap> renderWall(const tracker::Camera &camera, const Eigen::Vector3d &cameraPosition,
                                         const cv::Mat &texture) {
    constexpr double TEXEL = 0.02;
    // Pixels skipped below keep -1, which lies outside the texture, so remap paints them with the
    // grey border value.
    cv::Mat mapX(400, 640, CV_32F, cv::Scalar(-1.0f)), mapY(400, 640, CV_32F, cv::Scalar(-1.0f));
    for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 640; ++x) {
            Eigen::Vector3d ray;
            if (!camera.pixelToRay(Eigen::Vector2d(x, y), ray) || !(ray.z() > 0.0)) continue;
            // The ray is stretched until it meets the wall plane. For the second camera at x = 0.2
            // the straight-ahead ray (0, 0, 1) lands at (0.2, 0, 2), which is texel column (0.2 +
            // 6) / 0.02 = 310; the first camera's lands at 300.
            const Eigen::Vector3d onWall = cameraPosition + ray * ((WALL_DISTANCE - cameraPosition.z()) / ray.z());
            mapX.at<float>(y, x) = float((onWall.x() + 6.0) / TEXEL);
            mapY.at<float>(y, x) = float((onWall.y() + 3.5) / TEXEL);
        }
    }
    cv::Mat image;
    cv::remap(texture, image, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(128));
    return test::bitmapOf(image);
}

class DistortedStereoDepth : public testing::TestWithParam<DistortedRig> {};

TEST_P(DistortedStereoDepth, PointsLieOnTheWall) {
    const DistortedRig &rig = GetParam();
    odometry::Parameters parameters;
    parameters.tracker.depthPointCloud = true;
    auto factory = tracker::DepthFrameFactory::create(parameters);
    // The size follows from renderWall: 12 m / 0.02 = 600 texels across and 7 m / 0.02 = 350 down.
    const cv::Mat texture = test::denseTexture(600, 350, 7);
    const Eigen::Vector3d positions[2] = {Eigen::Vector3d::Zero(), Eigen::Vector3d(0.2, 0.0, 0.0)};
    test::SetBuilder b;
    for (int i = 0; i < 2; ++i) {
        std::shared_ptr<const tracker::Camera> camera = tracker::Camera::create(rig.camera, 640, 400);
        b.add(renderWall(*camera, positions[i], texture)).camera = camera;
        // The calibration uses the same positions as the rendering, so an error in depth cannot
        // come from a mismatch between the two.
        b.transforms[std::size_t(i)] = test::imuToCamera(positions[i]);
    }
    // With depth point clouds and no undistorted copies the pair is taken as
    // it stands; the rectifier marks it with its reprojection.
    tracker::FrameRectifier::create(b.set, b.frameToCamera, b.transforms, parameters)->rectify(b.set);
    b.build();
    ASSERT_EQ(b.set.frames.size(), 2u);
    std::vector<tracker::Frame *> frames = {b.set.frames[0].get(), b.set.frames[1].get()};
    // The factory passes over pairs without a reprojection, so rectify has to run before this
    // call.
    factory->attachStereoDepth(frames);
    ASSERT_TRUE(b.set.frames[0]->depthFrame);
    const tracker::DepthFrame &depth = *b.set.frames[0]->depthFrame;

    std::vector<double> errors;
    int sampled = 0, offTheirRays = 0;
    // Every eighth pixel inside a 20 pixel margin is tried, 75 by 45 = 3375 in all. Pixels without
    // depth count as sampled but add no error.
    for (int y = 20; y < 380; y += 8) {
        for (int x = 20; x < 620; x += 8) {
            ++sampled;
            Eigen::Vector3d point;
            if (depth.getPoint({float(x), float(y)}, point) < 0.0f) continue;
            errors.push_back(std::abs(point.z() - WALL_DISTANCE));
            Eigen::Vector3d ray;
            ASSERT_TRUE(b.set.frames[0]->camera->pixelToRay(Eigen::Vector2d(x, y), ray));
            // The cross product of two unit vectors is the sine of the angle between them, so 1e-3
            // is about 0.06 degrees. The ray comes from the distorted camera model, which the
            // point must follow.
            if (point.normalized().cross(ray.normalized()).norm() > 1e-3) ++offTheirRays;
        }
    }
    EXPECT_EQ(offTheirRays, 0) << "points lie along their pixels' rays";
    ASSERT_GT(errors.size(), std::size_t(sampled) / 2) << "most of the wall has depth";
    // Median and 90th percentile are read from the sorted list, so a few bad stereo matches do not
    // decide the result. The size check above also ensures that the list is not empty.
    std::sort(errors.begin(), errors.end());
    EXPECT_LT(errors[errors.size() / 2], 0.01) << "median distance from the wall";
    EXPECT_LT(errors[errors.size() * 9 / 10], 0.03) << "90th percentile";
}

tracker::Camera::Parameters withDistortion(int model, double focal, std::vector<double> coefficients) {
    tracker::Camera::Parameters camera = test::pinholeParameters(focal, 318.7, 201.3);
    camera.model = model;
    camera.distortionCoefficients = std::move(coefficients);
    return camera;
}

// The synthetic recordings' two lenses: a pinhole with radial distortion and a
// fisheye.
INSTANTIATE_TEST_SUITE_P(Lenses, DistortedStereoDepth,
                         testing::Values(DistortedRig{"radial", withDistortion(tracker::Camera::PINHOLE, 420.0,
                                                                               {-0.04, 0.012, -0.001})},
                                         DistortedRig{"fisheye", withDistortion(tracker::Camera::KANNALA_BRANDT, 260.0,
                                                                                {0.02, -0.01, 0.004, -0.001})}),
                         [](const testing::TestParamInfo<DistortedRig> &info) { return info.param.name; });

} // namespace
