/*
 * Checks that images are resampled correctly into an ideal camera and that frame sets receive the
 * right extra frames. The Undistorter tests cover the output camera, the switches that decide
 * whether an undistorter exists, and the lookup table, which is built from the first input and
 * then kept. The FrameRectifier tests fill a frame set through RectifierFixture, create a
 * rectifier for that set, run it, and look at the frames appended behind the originals and at the
 * stereo matrix. Frames therefore have to be added before the rectifier is created, and the layout
 * is built only after it has run.
 */
#include "frame_fixtures.h"

#include "support/exception_message.h"
#include "support/synthetic_images.h"
#include "tracker/camera/undistorter.h"
#include "tracker/frame/frame_rectifier.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

using tracker::Undistorter;

namespace {

// Tracker parameters with undistorted copies switched on. With the defaults Undistorter::create
// returns null, so tests that need an undistorter start from here.
odometry::ParametersTracker copiesOn() {
    odometry::ParametersTracker tracker;
    tracker.undistortImages = true;
    return tracker;
}

std::shared_ptr<const tracker::Camera> distortedCamera() {
    tracker::Camera::Parameters parameters = test::pinholeParameters(300.0, 322.0, 236.0);
    parameters.distortionCoefficients = {-0.25, 0.06, 0.0};
    return tracker::Camera::create(parameters, 640, 480);
}

// The image that `to` sees of the scene that `from` shows in `image`.
cv::Mat resample(const cv::Mat &image, const tracker::Camera &from, const tracker::Camera &to, int width, int height) {
    // Both maps start at -1, so a pixel without a ray or without a source samples exactly one
    // pixel outside the image. Linear interpolation then takes its whole weight from the constant
    // border and gives 0, without mixing in the image's first pixel.
    cv::Mat mapX(height, width, CV_32F, cv::Scalar(-1)), mapY(height, width, CV_32F, cv::Scalar(-1));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Eigen::Vector3d ray;
            Eigen::Vector2d pixel;
            // The mapping runs backwards, from output pixel to ray to source pixel, so each output
            // pixel is filled once and no holes arise. The ray passes from one camera to the other
            // unchanged, which treats both as standing in the same place.
            if (to.pixelToRay(Eigen::Vector2d(x, y), ray) && from.rayToPixel(ray, pixel)) {
                mapX.at<float>(y, x) = float(pixel.x());
                mapY.at<float>(y, x) = float(pixel.y());
            }
        }
    }
    cv::Mat out;
    cv::remap(image, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    return out;
}

TEST(Undistorter, OutputCameraFollowsTheOutputWidthAndFocalScale) {
    odometry::ParametersTracker tracker = copiesOn();
    tracker.rectifiedWidth = 1280;
    tracker.rectifiedFocalScale = 0.5f;
    // The width doubles from 640 to 1280, so the focal length becomes 300 * 2 * 0.5 = 300, and the
    // principal point sits in the middle of the 1280x800 output.
    auto undistorter = Undistorter::create(640, 400, 300.0f, tracker, false);
    int w, h;
    undistorter->getCamera()->imageSize(w, h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 800);
    const auto p = undistorter->getCamera()->parameters();
    EXPECT_DOUBLE_EQ(p.focalLengthX, 300.0);
    EXPECT_DOUBLE_EQ(p.principalPointX, 640.0);
    EXPECT_DOUBLE_EQ(p.principalPointY, 400.0);

    // A width of 0 means the input's own size, so the vertical principal point is half of 400
    // again.
    tracker.rectifiedWidth = 0;
    undistorter = Undistorter::create(640, 400, 300.0f, tracker, false);
    undistorter->getCamera()->imageSize(w, h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(undistorter->getCamera()->parameters().principalPointY, 200.0);
}

TEST(Undistorter, SwitchesDecideWhetherAnUndistorterIsMade) {
    odometry::ParametersTracker tracker;
    EXPECT_FALSE(Undistorter::create(640, 480, 300.0f, tracker, false));
    tracker = copiesOn();
    tracker.depthPointCloud = true; // the input counts as rectified already
    // With a depth point cloud requested, the last argument decides: false makes create throw,
    // true makes it build an undistorter although the input counts as rectified.
    EXPECT_EQ(errorOf([&] { Undistorter::create(640, 480, 300.0f, tracker, false); }), "Orvanta error: x:116");
    EXPECT_TRUE(Undistorter::create(640, 480, 300.0f, tracker, true));
    // For the same parameters createForCamera answers with null where create throws.
    EXPECT_FALSE(Undistorter::createForCamera(640, 480, test::pinhole(640, 480, 300), tracker));
    EXPECT_TRUE(Undistorter::createForCamera(640, 480, test::pinhole(640, 480, 300), copiesOn()));
}

TEST(Undistorter, UndistortsADistortedViewOfAKnownScene) {
    auto undistorter = Undistorter::create(640, 480, 300.0f, copiesOn(), false);
    auto input = distortedCamera();
    // The ideal scene as the undistorted camera sees it, and the distorted
    // image the physical camera takes of it.
    const cv::Mat ideal = test::denseTexture(640, 480, 11);
    // The textured scene is pushed through the distortion by the test's own resampling, so the
    // undistorter is compared with an independent computation and not with its own inverse.
    const cv::Mat distorted = resample(ideal, *undistorter->getCamera(), *input, 640, 480);
    Undistorter::Result result = undistorter->undistort(*test::bitmapOf(distorted), input);
    // The result carries the undistorter's output camera, the same object and not an equal one,
    // instead of the camera passed in.
    EXPECT_EQ(result.camera.get(), undistorter->getCamera());
    // Only the middle half in each direction is compared, since pixels near the edges may have no
    // source in one of the images and would be black there.
    const cv::Rect centre(160, 120, 320, 240);
    cv::Mat difference;
    cv::absdiff(result.image->getMat()(centre), ideal(centre), difference);
    // The mean is tested, not the maximum: the image has been interpolated twice by now, which
    // softens sharp texture at single pixels.
    EXPECT_LT(cv::mean(difference)[0], 2.0);

    // Re-distorting the result gives the input back.
    const cv::Mat again = resample(result.image->getMat(), *undistorter->getCamera(), *input, 640, 480);
    cv::absdiff(again(centre), distorted(centre), difference);
    EXPECT_LT(cv::mean(difference)[0], 2.5);
}

TEST(Undistorter, HonoursTheRowStrideOfTheInput) {
    auto input = distortedCamera();
    const cv::Mat image = test::texturedImage(640, 480, 4);
    // Each row carries 60 extra bytes of value 255. If the stride were taken as 640, row 1 would
    // start 60 bytes early, inside that padding, and the shift would grow with each row.
    cv::Mat wide(480, 700, CV_8U, cv::Scalar(255));
    image.copyTo(wide(cv::Rect(0, 0, 640, 480)));
    auto strided = orvanta::Bitmap::createReference(640, 480, orvanta::ColorFormat::GRAY, wide.data, 700);
    auto packed = Undistorter::create(640, 480, 300.0f, copiesOn(), false);
    // A second undistorter gives the strided image a table and outputs of its own, so equality
    // cannot come from something left over from the first run.
    auto withStride = Undistorter::create(640, 480, 300.0f, copiesOn(), false);
    auto a = packed->undistort(*test::bitmapOf(image), input);
    auto b = withStride->undistort(static_cast<util::Bitmap &>(*strided), input);
    // A maximum difference of zero means that the two images agree in each pixel.
    EXPECT_EQ(cv::norm(a.image->getMat(), b.image->getMat(), cv::NORM_INF), 0.0);
}

TEST(Undistorter, PixelsWithoutSourceStayZeroAndLaterCamerasOnlyWarn) {
    odometry::ParametersTracker tracker = copiesOn();
    tracker.rectifyToCylindrical = true; // sees far beyond the input's field of view
    // If the columns are evenly spaced in angle, column 0 looks 320 / 150 = 2.13 rad, about 122
    // degrees, to the side. The pinhole input ends at atan(320 / 300), about 47 degrees, so there
    // is nothing to copy.
    auto undistorter = Undistorter::create(640, 480, 150.0f, tracker, false);
    auto camera = test::pinhole(640, 480, 300.0);
    auto first = undistorter->undistort(*test::greyBitmap(640, 480, 200), camera);
    EXPECT_EQ(first.image->getMat().at<std::uint8_t>(240, 0), 0);
    EXPECT_EQ(first.image->getMat().at<std::uint8_t>(240, 320), 200);

    // The two focal length offsets lie on either side of the tolerance: 2e-6 is reported, 1e-7
    // passes silently.
    for (auto [difference, warns] : {std::pair{2e-6, true}, {1e-7, false}}) {
        std::shared_ptr<const tracker::Camera> other =
            tracker::Camera::create(test::pinholeParameters(300.0 + difference, 320, 240), 640, 480);
        testing::internal::CaptureStderr();
        auto again = undistorter->undistort(*test::greyBitmap(640, 480, 100), other);
        const std::string warning = testing::internal::GetCapturedStderr();
        // The text has to open the captured output, so find must give 0. In the silent case find
        // returns npos and the comparison is false, as expected.
        EXPECT_EQ(warning.find("Orvanta WARN: Per-frame camera parameters ignored in undistortion (diff ") == 0, warns);
        EXPECT_EQ(again.image->getMat().at<std::uint8_t>(240, 0), 0); // still the first table
    }
    // The table and the pooled outputs were made for the first input.
    EXPECT_EQ(errorOf([&] { undistorter->undistort(*test::greyBitmap(320, 240, 1), camera); }),
              "Orvanta error: Undistorter was made for 640x480 images with 1 channels, got 320x240 with 1.");
}

// The reference aliases the builder's own parameters, so a switch set by a test reaches both the
// builder and the rectifier that is created from them.
struct RectifierFixture {
    test::SetBuilder b;
    odometry::Parameters &parameters = b.parameters;

    // Puts the colour image at index 0 and its depth map at index 1, so an appended copy gets
    // index 2.
    void addColourAndDepth() {
        auto colour = util::Bitmap::createZeroed(64, 48, 3, util::Bitmap::DataType::UINT8);
        colour->getMat().setTo(cv::Scalar(30, 60, 90));
        b.add(std::move(colour)).camera = test::pinhole(64, 48, 40.0);
        b.add(test::depthBitmap(64, 48, 1000), true);
    }
};

TEST(FrameRectifier, MonoColourFrameGetsAGreyUndistortedCopy) {
    RectifierFixture f;
    f.parameters.tracker.undistortImages = true;
    f.addColourAndDepth();
    auto rectifier = tracker::FrameRectifier::create(f.b.set, f.b.frameToCamera, f.b.transforms, f.parameters);
    rectifier->rectify(f.b.set);
    ASSERT_EQ(f.b.set.frames.size(), 3u);
    const tracker::Frame &copy = *f.b.set.frames[2];
    ASSERT_TRUE(copy.bitmap && copy.colorBitmap);
    EXPECT_EQ(copy.bitmap->getChannelCount(), 1);
    EXPECT_EQ(copy.colorBitmap->getChannelCount(), 3);
    // The weighted sum is 0.299 * 30 + 0.587 * 60 + 0.114 * 90 = 54.45. With red and blue swapped
    // it would be about 65.6, so the tolerance of 1 also pins the channel order.
    EXPECT_NEAR(copy.bitmap->getMat().at<std::uint8_t>(24, 32), 54, 1); // RGB (30, 60, 90) in grey
    // The layout has to be built after rectify, since it must cover the appended frame; source,
    // pose and pairing of the copy are read after this.
    f.b.build();
    EXPECT_TRUE(copy.isUndistorted());
    EXPECT_EQ(copy.sourceIndex(), 0);
    EXPECT_EQ(copy.imuToCamera(), f.b.transforms[0]);
    EXPECT_EQ(f.b.layout->multiCameraFrames, std::vector<std::size_t>({2}));
    // The depth frame is paired with the undistorted copy, frame 2, and not with the original
    // colour frame 0.
    EXPECT_EQ(f.b.layout->alignedDepthPair, (tracker::FrameSetConfig::DepthPair{2, 1}));
}

TEST(FrameRectifier, PreRectifiedStereoGetsTheReprojectionMatrixOnly) {
    RectifierFixture f;
    f.parameters.tracker.depthPointCloud = true;
    for (int i = 0; i < 2; ++i) f.b.add(test::greyBitmap(64, 48)).camera = test::pinhole(64, 48, 40.0);
    auto rectifier = tracker::FrameRectifier::create(f.b.set, f.b.frameToCamera, f.b.transforms, f.parameters);
    // Clearing the matrix before each round shows that rectify writes it on every call, not just
    // on the first, and only to the first frame of the pair.
    for (int round = 0; round < 2; ++round) {
        f.b.set.frames[0]->stereoReprojection.setZero();
        rectifier->rectify(f.b.set);
        EXPECT_EQ(f.b.set.frames.size(), 2u);
        EXPECT_FALSE(f.b.set.frames[0]->stereoReprojection.isZero());
        EXPECT_TRUE(f.b.set.frames[1]->stereoReprojection.isZero());
    }
}

// A pair taken as it stands (depth point clouds without undistortion):
// the reprojection of a point's two pixels and their disparity gives the
// point back, also with unequal focal lengths and principal points, as the
// block matching measures the disparity on the input images themselves.
TEST(FrameRectifier, PreRectifiedStereoReprojectsWithTheInputCameras) {
    RectifierFixture f;
    f.parameters.tracker.depthPointCloud = true;
    tracker::Camera::Parameters first = test::pinholeParameters(40.0, 31.0, 23.0), second = first;
    first.focalLengthY = second.focalLengthY = 48.0;
    // The offset of 2.5 pixels between the principal points enters the disparity: it is 40 * 0.08
    // / Z - 2.5. For the point at Z = 2 that gives 1.6 - 2.5 = -0.9, so a matrix that left the
    // offset out would put the point behind the camera.
    second.principalPointX = 33.5;
    for (const tracker::Camera::Parameters &camera : {first, second})
        f.b.add(test::greyBitmap(64, 48)).camera = tracker::Camera::create(camera, 64, 48);
    f.b.transforms[1] = test::imuToCamera(Eigen::Vector3d(0.08, 0, 0));
    auto rectifier = tracker::FrameRectifier::create(f.b.set, f.b.frameToCamera, f.b.transforms, f.parameters);
    rectifier->rectify(f.b.set);
    const Eigen::Matrix4d &reprojection = f.b.set.frames[0]->stereoReprojection;
    for (const Eigen::Vector3d &point : {Eigen::Vector3d(0.3, -0.2, 2.0), Eigen::Vector3d(-0.5, 0.4, 3.5)}) {
        const Eigen::Vector3d inSecond = point - Eigen::Vector3d(0.08, 0, 0);
        const double x0 = first.focalLengthX * point.x() / point.z() + first.principalPointX;
        const double y0 = first.focalLengthY * point.y() / point.z() + first.principalPointY;
        const double x1 = second.focalLengthX * inSecond.x() / inSecond.z() + second.principalPointX;
        // For the first point x0 = 37, y0 = 18.2 and x1 = 37.9.
        const Eigen::Vector4d h = reprojection * Eigen::Vector4d(x0, y0, x0 - x1, 1.0);
        EXPECT_LT((h.head<3>() / h.w() - point).norm(), 1e-9) << point.transpose();
    }
}

TEST(FrameRectifier, StereoPairGetsTwoRectifiedCopies) {
    RectifierFixture f;
    f.parameters.tracker.undistortImages = true;
    for (int i = 0; i < 2; ++i) f.b.add(test::greyBitmap(64, 48, 100)).camera = test::pinhole(64, 48, 40.0);
    auto rectifier = tracker::FrameRectifier::create(f.b.set, f.b.frameToCamera, f.b.transforms, f.parameters);
    rectifier->rectify(f.b.set);
    // The copies follow the originals in the same order, so frame 2 comes from frame 0 and frame 3
    // from frame 1. The matrix belongs to the first copy only.
    ASSERT_EQ(f.b.set.frames.size(), 4u);
    EXPECT_FALSE(f.b.set.frames[2]->stereoReprojection.isZero());
    EXPECT_TRUE(f.b.set.frames[3]->stereoReprojection.isZero());
    // Interpolating a uniform image changes nothing, so the centre keeps its 100.
    EXPECT_EQ(f.b.set.frames[3]->bitmap->getMat().at<std::uint8_t>(24, 32), 100);
    f.b.build();
    EXPECT_EQ(f.b.set.frames[3]->sourceIndex(), 1);
    EXPECT_EQ(f.b.set.frames[3]->cameraIndex(), 1);
}

TEST(FrameRectifier, SetWithoutImagesIsLeftAlone) {
    RectifierFixture f;
    f.parameters.tracker.undistortImages = true;
    f.b.add(test::depthBitmap(8, 8, 1), true);
    // Undistortion is on but there is only a depth frame: create still has to return an object,
    // and running it must append nothing.
    auto rectifier = tracker::FrameRectifier::create(f.b.set, f.b.frameToCamera, f.b.transforms, f.parameters);
    rectifier->rectify(f.b.set);
    EXPECT_EQ(f.b.set.frames.size(), 1u);
}

} // namespace
