/*
 * Builds rectified stereo pairs from a small synthetic rig and checks the geometry that leads from
 * two images to points in space: aligned rows, the reprojection matrix, the disparity map and the
 * lookups on it. A Rig supplies cameras, transforms and parameters; its rectifier yields two
 * rectified cameras and a 4x4 matrix, and that matrix is handed to StereoDisparity. The last test
 * uses a hand-made matrix and map instead, so its expected values can be worked out without any
 * matching.
 */
#include "frame_fixtures.h"

#include "support/exception_message.h"
#include "support/synthetic_images.h"
#include "tracker/camera/stereo_rectifier.h"
#include "tracker/frame/stereo_disparity.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include <random>

using tracker::StereoDisparity;
using tracker::StereoRectifier;

namespace {

struct Rig {
    tracker::Camera::Parameters cameras[2] = {test::pinholeParameters(410.0, 318.0, 203.0),
                                              test::pinholeParameters(400.0, 325.0, 197.0)};
    std::vector<Eigen::Matrix4d> transforms;
    odometry::Parameters parameters;

    Rig() {
        // The second camera 0.1 m to the right, turned slightly about y and x.
        const Eigen::Matrix3d turn =
            (Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(-0.02, Eigen::Vector3d::UnitX()))
                .toRotationMatrix();
        transforms = {test::imuToCamera(Eigen::Vector3d(0.02, 0.01, 0.0)),
                      test::imuToCamera(Eigen::Vector3d(0.12, 0.012, 0.004), turn)};
    }

    // Builds a new rectifier from the fields as they are at the time of the call, so a test must
    // edit cameras, transforms or parameters first.
    std::unique_ptr<StereoRectifier> rectifier() const {
        return StereoRectifier::create(640, 400, cameras, transforms, parameters);
    }
};

TEST(StereoRectifier, RectifiedRowsAlignAndDisparitiesReprojectToThePoint) {
    Rig rig;
    auto rectifier = rig.rectifier();
    auto cameras = rectifier->getCameras();
    const Eigen::Matrix4d m = rectifier->getStereoReprojection();
    // Goes from the first camera back to the IMU and on to the second camera, both unrectified.
    // Rows can agree below only because the rectified cameras accept rays in these original frames
    // and apply the rectifying rotation themselves.
    const Eigen::Matrix4d firstToSecond = rig.transforms[1] * rig.transforms[0].inverse();
    std::mt19937 engine(3);
    std::uniform_real_distribution<double> lateral(-1.0, 1.0), depth(1.0, 20.0);
    for (int i = 0; i < 50; ++i) {
        const Eigen::Vector3d point(lateral(engine), lateral(engine) * 0.6, depth(engine));
        const Eigen::Vector3d inSecond = (firstToSecond * point.homogeneous()).head<3>();
        Eigen::Vector2d a, b;
        ASSERT_TRUE(cameras[0]->rayToPixel(point, a));
        ASSERT_TRUE(cameras[1]->rayToPixel(inSecond, b));
        EXPECT_NEAR(a.y(), b.y(), 1e-6);
        // The matrix takes (x, y, disparity, 1) with the disparity as first x minus second x. The
        // result is homogeneous and has to be divided by w before it compares with the point.
        const Eigen::Vector4d h = m * Eigen::Vector4d(a.x(), a.y(), a.x() - b.x(), 1.0);
        // One matrix element is kept at single precision: relative errors of 1e-5.
        EXPECT_LT((h.head<3>() / h.w() - point).norm(), 2e-5 * point.norm());
    }
}

TEST(StereoRectifier, OutputWidthScalesTheRectifiedCameras) {
    Rig rig;
    auto base = rig.rectifier()->getCameras();
    // Twice the input width of 640, so the height goes from 400 to 800 and focal lengths and
    // principal points double.
    rig.parameters.tracker.rectifiedWidth = 1280;
    auto scaled = rig.rectifier()->getCameras();
    for (int i = 0; i < 2; ++i) {
        int w, h;
        scaled[i]->imageSize(w, h);
        EXPECT_EQ(w, 1280);
        EXPECT_EQ(h, 800);
        const auto p = base[i]->parameters(), q = scaled[i]->parameters();
        EXPECT_NEAR(q.focalLengthX, 2 * p.focalLengthX, 1e-9);
        EXPECT_NEAR(q.principalPointX, 2 * p.principalPointX, 1e-9);
        EXPECT_NEAR(q.principalPointY, 2 * p.principalPointY, 1e-9);
    }
}

TEST(StereoRectifier, CamerasSharingTheirOriginAreRefused) {
    Rig rig;
    // Equal transforms leave a baseline of zero length, which gives no direction to align the rows
    // with.
    rig.transforms[1] = rig.transforms[0];
    EXPECT_EQ(errorOf([&] { rig.rectifier(); }),
              "Orvanta error: Stereo rectifier requires non-zero translation between cameras.");
}

TEST(StereoDisparity, DisparityCountIsAMultipleOf32AboveATenthOfTheWidth) {
    // A tenth of 800 is 80, which rounds up to 96; 64, 128 and 32 are multiples already and stay
    // as they are.
    for (auto [width, count] : {std::pair{640, 64}, {800, 96}, {1280, 128}, {320, 32}})
        EXPECT_EQ(StereoDisparity::disparityCount(width), count) << width;
}

TEST(StereoDisparity, DisparityOfAFrontoParallelPlane) {
    // A textured plane 2 m in front of a rectified pair with a 0.1 m baseline:
    // every point moves by f b / Z pixels between the two images.
    Rig rig;
    rig.cameras[0] = rig.cameras[1] = test::pinholeParameters(400.0, 320.0, 200.0);
    rig.transforms = {test::imuToCamera(Eigen::Vector3d::Zero()), test::imuToCamera(Eigen::Vector3d(0.1, 0, 0))};
    auto rectifier = rig.rectifier();
    // With f = 400 the shift would be 400 * 0.1 / 2 = 20 pixels.
    const double f = rectifier->getCameras()[0]->focalLength(), shift = f * 0.1 / 2.0;
    const std::vector<test::Blob> blobs = test::randomBlobs(640, 400, 640 * 400 / 40, 5);
    auto left = test::bitmapOf(test::renderBlobs(640, 400, blobs));
    auto right = test::bitmapOf(test::renderBlobs(640, 400, blobs, -shift, 0.0));
    auto disparity = StereoDisparity::create(640, 400, rectifier->getStereoReprojection());
    std::shared_ptr<util::Bitmap> result = disparity->computeDisparity(*left, *right);
    ASSERT_EQ(result->getMat().type(), CV_16SC1);
    int good = 0, total = 0;
    for (int y = 60; y < 340; y += 10) {
        // Starting at x = 120 keeps clear of the left strip, where a search over 64 disparities
        // runs out of the right image.
        for (int x = 120; x < 600; x += 10) {
            ++total;
            const float pixel[2] = {float(x), float(y)};
            const float distance = disparity->getDistance(*result, pixel);
            // The distance runs along the pixel's ray, not along the optical axis: it is 2 m at
            // the principal point and grows towards the corners.
            const double expected = 2.0 * std::hypot(std::hypot(x - 320.0, y - 200.0), f) / f;
            // The map stores sixteenths of a pixel, hence the division by 16.
            if (std::abs(result->getMat().at<std::int16_t>(y, x) / 16.0 - shift) < 0.5 &&
                std::abs(distance - expected) < 0.05)
                ++good;
        }
    }
    EXPECT_GT(good, total * 9 / 10);
}

TEST(StereoDisparity, PointsNeedOnePixelOfDisparityInsideTheImage) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(3, 3) = 0.0;
    m(3, 2) = 1.0; // w = d: the point is (x, y, d) / d
    auto disparity = StereoDisparity::create(8, 4, m);
    auto bitmap = util::Bitmap::createZeroed(8, 4, 1, util::Bitmap::DataType::INT16);
    // 15, 16 and 32 stand for 15/16, 1 and 2 pixels, so the first lies just below the one-pixel
    // limit.
    bitmap->getMat().at<std::int16_t>(1, 0) = 15;
    bitmap->getMat().at<std::int16_t>(1, 1) = 16;
    bitmap->getMat().at<std::int16_t>(2, 0) = 32;
    Eigen::Vector3f point(9, 9, 9);
    // Coordinates are cut towards zero: (1.9, 1.2) reads column 1, row 1, and -0.5 still reads
    // column 0. An x of 8 is the first column outside.
    const float below[2] = {0.0f, 1.0f}, one[2] = {1.9f, 1.2f}, truncated[2] = {-0.5f, 2.0f}, outside[2] = {8.0f, 0.0f};
    EXPECT_EQ(disparity->getPoint(*bitmap, below, point), -1.0f);
    EXPECT_EQ(point, Eigen::Vector3f(9, 9, 9));
    // getPoint returns the squared distance, 1 + 1 + 1 = 3, and getDistance its root. Both report
    // failure as -1, and getPoint then leaves the point untouched.
    EXPECT_FLOAT_EQ(disparity->getPoint(*bitmap, one, point), 3.0f);
    EXPECT_EQ(point, Eigen::Vector3f(1, 1, 1));
    EXPECT_FLOAT_EQ(disparity->getPoint(*bitmap, truncated, point), 2.0f);
    EXPECT_EQ(point, Eigen::Vector3f(0, 1, 1));
    EXPECT_EQ(disparity->getDistance(*bitmap, outside), -1.0f);
    EXPECT_FLOAT_EQ(disparity->getDistance(*bitmap, one), std::sqrt(3.0f));

    auto target = disparity->createVisualizationBitmap();
    bitmap->getMat().at<std::int16_t>(3, 7) = 16 * 64; // a full-range disparity
    disparity->drawDisparity(*bitmap, *target);
    const cv::Mat &colours = target->getMat();
    // A stored zero is drawn grey, while a value of 15, set but under one pixel, gets a colour of
    // its own.
    EXPECT_EQ(colours.at<cv::Vec4b>(0, 0), cv::Vec4b(0xAA, 0xAA, 0xAA, 0xFF));
    EXPECT_EQ(colours.at<cv::Vec4b>(1, 0), cv::Vec4b(0x00, 0x00, 0xFF, 0xFF));
    // 32 disparities for a width of 8, e = 32 / 3: the channels saturate at
    // 3e, 2e and e pixels.
    EXPECT_EQ(colours.at<cv::Vec4b>(2, 0),
              cv::Vec4b(int(510 / 32.0), int(510 / (64 / 3.0)), int(510 / (32 / 3.0)), 0xFF));
    EXPECT_EQ(colours.at<cv::Vec4b>(3, 7), cv::Vec4b(255, 255, 255, 255));
}

} // namespace
