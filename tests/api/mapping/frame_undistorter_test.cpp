/*
 * Exercises slam::Undistorter on small synthetic cameras and images, from building it for one
 * camera and image size to the frame it returns. Building looks at where the border pixels land on
 * a pinhole picture and derives one scale from them, and undistort then moves the image, the
 * sparse features and the visual markers into that scaled camera. Scripted cameras with chosen
 * failing or bent pixels make the expected scale computable by hand, while OpenCV serves as the
 * reference for the image content. Refused input is checked through the exact exception text.
 */
#include "api/mapping/frame_undistorter.h"

#include "api/mapping/mapping_cameras.h"
#include "util/image/bitmap.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

using orvanta::ColorFormat;
using orvanta::mapping::Frame;

// Turns a thrown std::exception into its message, so that a refusal can be compared as text. A
// call that returns normally yields a result unlike the expected messages, so a missing exception
// fails the comparison too.
std::string undistorterErrorOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

// Smooth enough that bilinear sampling of both remaps agrees closely.
std::shared_ptr<util::Bitmap> smoothPattern(int width, int height) {
    // The GRAY format has one byte per pixel, which the std::uint8_t access below depends on.
    std::shared_ptr<util::Bitmap> image = test::imageOf(width, height, ColorFormat::GRAY);
    cv::Mat &m = image->getMat();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The sum stays between 18 and 238, so saturate_cast rounds but does not clip.
            // Neighbouring pixels differ by about 3 to 4 levels at most, which keeps a small
            // sampling offset cheap.
            m.at<std::uint8_t>(y, x) =
                cv::saturate_cast<std::uint8_t>(128.0 + 60.0 * std::sin(x * 0.05) + 50.0 * std::cos(y * 0.07));
        }
    }
    return image;
}

TEST(Undistorter, CameraWithoutDistortionReturnsTheFrameItself) {
    auto undistorter = slam::Undistorter::build(test::trackerCamera(64, 48, 50.0), 64, 48, true);
    auto frame = test::frameOf(test::trackerCamera(64, 48, 50.0), test::imageOf(64, 48, ColorFormat::GRAY));
    // Compares pointers: the very same frame comes back, not an equal copy. Without a target
    // camera of its own the undistorter has nothing to put in its place.
    EXPECT_EQ(undistorter->undistort(frame), frame);
    EXPECT_EQ(undistorter->undistortedCamera(), nullptr);
}

// A pinhole of a class the system does not know: it counts as distorted and,
// without zoom, maps every border pixel onto itself.
std::shared_ptr<const orvanta::Camera> identityLikeCamera(int width, int height, double zoom = 1.0) {
    // The predicate names the pixels that fail to convert; returning false lets all of them
    // through. The principal point is the exact picture centre because the tests use even sizes.
    return std::make_shared<test::ScriptedCamera>(
        400.0, width / 2, height / 2, [](const orvanta::PixelCoordinates &) { return false; }, zoom);
}

TEST(Undistorter, ScaleFollowsWhereTheBordersLand) {
    // One table serves exact and one-sided expectations: where the zoom moves the borders, the
    // direction of the change is checked instead of a number.
    struct Case {
        const char *name;
        std::shared_ptr<const orvanta::Camera> camera;
        int width, height;
        double expected; // 0: below 1, 2: above 1
    };
    const Case cases[] = {
        // Borders onto themselves: the two-pixel margins alone set the scale.
        {"identity", identityLikeCamera(640, 480), 640, 480, 240.0 / 236.0},
        // A model other than the pinhole counts as distorted even without coefficients.
        {"zero Brown-Conrady", test::brownConrady(160, 120, 100.0, 0.0), 160, 120, 60.0 / 56.0},
        {"borders outside", identityLikeCamera(320, 240, 0.9), 320, 240, 0.0},
        {"borders inside", identityLikeCamera(320, 240, 1.1), 320, 240, 2.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Builds a fresh undistorter per case, since the scale belongs to one camera and one image
        // size.
        const double scale = slam::Undistorter::build(c.camera, c.width, c.height, true)->scale();
        if (c.expected == 0.0) {
            EXPECT_LT(scale, 1.0);
        } else if (c.expected == 2.0) {
            EXPECT_GT(scale, 1.0);
        } else {
            // The exact cases are half the height over half the height less four pixels: 240 / 236
            // for 480 rows and 60 / 56 for 120 rows. The height decides because four pixels weigh
            // more on the shorter side.
            EXPECT_NEAR(scale, c.expected, 1e-6);
        }
    }
}

// The identity-like camera whose top row bends inwards over its first
// `fraction` of columns: those pixels land on row 20 of the pinhole picture.
class BentTopCamera : public test::ScriptedCamera {
public:
    BentTopCamera(int width, int height, double fraction)
        : ScriptedCamera(400.0, width / 2, height / 2, [](const orvanta::PixelCoordinates &) { return false; }),
          bentColumns(float(fraction * width)), cx(width / 2), cy(height / 2) {}

    bool pixelToRay(const orvanta::PixelCoordinates &pixel, orvanta::Vector3d &ray) const override {
        // Restricts the bend to row 0. Pixels of the other rows, and those of row 0 from
        // bentColumns on, keep the base camera's mapping.
        if (pixel.y > 0.5f || pixel.x >= bentColumns) return ScriptedCamera::pixelToRay(pixel, ray);
        // The ray uses the same focal length of 400 as the base camera, so projecting it gives the
        // pixel's own column but row 20.
        ray = {(pixel.x - cx) / 400.0, (20.0 - cy) / 400.0, 1.0};
        return true;
    }

private:
    // Width of the bent part in pixels: a fraction of 0.03 on 640 columns gives 19.2, so columns 0
    // to 19 are bent.
    float bentColumns;
    double cx, cy;
};

TEST(Undistorter, AFewBadlyMappedBorderPixelsDoNotShrinkThePicture) {
    struct Case {
        double fraction;
        double expectedScale;
    };
    // Up to 5 % of a border is ignored; beyond that the border counts from
    // its inner side (row 20 plus the margin of 2).
    for (const Case c : {Case{0.03, 240.0 / 236.0}, Case{0.10, 240.0 / 218.0}}) {
        // Of the 640 pixels in the top row, 20 are bent in the first case, about 3 %, and 64 in
        // the second, 10 %. The second therefore crosses the 5 % limit, and the top border counts
        // from 240 - 22 = 218 pixels above the centre.
        SCOPED_TRACE(c.fraction);
        const auto camera = std::make_shared<BentTopCamera>(640, 480, c.fraction);
        EXPECT_NEAR(slam::Undistorter::build(camera, 640, 480, true)->scale(), c.expectedScale, 1e-6);
    }
}

TEST(Undistorter, BordersThatDoNotConvertConstrainNothing) {
    // Being constexpr, the width can be used inside the lambdas below without a capture.
    constexpr int width = 640, height = 480;
    struct Case {
        const char *name;
        std::function<bool(const orvanta::PixelCoordinates &)> fails;
        double expectedScale; // 0: no usable border
    };
    // The first predicate also fails the two corner pixels of the top row. They belong to the left
    // and right columns as well, which would otherwise have a pixel that converts.
    const Case cases[] = {
        // Only the top row converts; its margin alone gives (hy - 2) / hy.
        {"top only",
         [](const orvanta::PixelCoordinates &p) { return p.y > 0.5f || p.x < 0.5f || p.x > float(width) - 1.5f; },
         240.0 / 238.0},
        {"none", [](const orvanta::PixelCoordinates &) { return true; }, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto camera = std::make_shared<test::ScriptedCamera>(400.0, width / 2, height / 2, c.fails);
        // With no border left there is nothing to derive a scale from, so building must throw
        // instead of choosing a default.
        if (c.expectedScale == 0.0) {
            EXPECT_EQ(undistorterErrorOf([&] { slam::Undistorter::build(camera, width, height, true); }),
                      "Orvanta error: x:445");
        } else {
            EXPECT_NEAR(slam::Undistorter::build(camera, width, height, true)->scale(), c.expectedScale, 1e-6);
        }
    }
}

TEST(Undistorter, MatchesOpenCvUndistortionWithTheSameTargetCamera) {
    const int width = 320, height = 240;
    const double focal = 250.0, k1 = -0.25, k2 = 0.08, p1 = 0.001, p2 = -0.0015;
    auto camera = test::brownConrady(width, height, focal, k1, k2, p1, p2);
    auto undistorter = slam::Undistorter::build(camera, width, height, true);
    auto source = smoothPattern(width, height);
    auto frame = test::frameOf(camera, source);
    // A recognisable pose, to show that undistortion replaces the camera of a frame but keeps its
    // pose.
    frame->cameraPose.pose = test::poseAt(1.0, 2.0, 3.0);
    auto result = undistorter->undistort(frame);
    ASSERT_NE(result, frame);
    EXPECT_EQ(result->cameraPose.camera, undistorter->undistortedCamera());
    EXPECT_EQ(result->cameraPose.pose.position.z, 3.0);

    const auto k = undistorter->undistortedCamera()->getIntrinsicMatrix();
    // The reference starts from the same intrinsics as the camera under test and takes its target
    // matrix from the undistorter, so a difference in the chosen scale cannot hide or cause a
    // mismatch in the pixels.
    const cv::Mat sourceK = (cv::Mat_<double>(3, 3) << focal, 0, width / 2, 0, focal, height / 2, 0, 0, 1);
    const cv::Mat targetK = (cv::Mat_<double>(3, 3) << k[0][0], 0, k[0][2], 0, k[1][1], k[1][2], 0, 0, 1);
    const cv::Mat coefficients = (cv::Mat_<double>(1, 8) << k1, k2, p1, p2, 0, 0, 0, 0);
    cv::Mat mapX, mapY, expected;
    // For each target pixel the maps hold the source position to sample, which is also what the
    // comparison below uses to find pixels near the source's edge.
    cv::initUndistortRectifyMap(sourceK, coefficients, cv::Mat(), targetK, cv::Size(width, height), CV_32FC1, mapX,
                                mapY);
    cv::remap(source->getMat(), expected, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);

    const cv::Mat &actual = dynamic_cast<const util::Bitmap &>(*result->image).getMat();
    double sum = 0.0;
    int count = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float sx = mapX.at<float>(y, x), sy = mapY.at<float>(y, x);
            // Skips pixels sampled at or beyond the source's edge, where the result depends on how
            // each side fills in missing neighbours.
            if (sx < 1.0f || sy < 1.0f || sx > width - 2.0f || sy > height - 2.0f) continue;
            sum += std::abs(double(actual.at<std::uint8_t>(y, x)) - double(expected.at<std::uint8_t>(y, x)));
            ++count;
        }
    }
    // Guards the average: more than 38400 of the 76800 pixels must have been compared, so skipping
    // too many cannot make the test pass.
    ASSERT_GT(count, width * height / 2);
    // The limit is on the mean difference, below one grey level, so single pixels may differ by
    // more through rounding.
    EXPECT_LT(sum / count, 1.0);
}

TEST(Undistorter, RefusesBadSizesAndImages) {
    const auto camera = test::brownConrady(64, 48, 50.0, -0.1);
    // Width and height are refused separately, each with its own code, so both are tried with the
    // other one valid.
    EXPECT_EQ(undistorterErrorOf([&] { slam::Undistorter::build(camera, 0, 48, true); }), "Orvanta error: x:460");
    EXPECT_EQ(undistorterErrorOf([&] { slam::Undistorter::build(camera, 64, 0, true); }), "Orvanta error: x:461");

    const auto interpolating = slam::Undistorter::build(camera, 64, 48, true);
    EXPECT_EQ(undistorterErrorOf(
                  [&] { interpolating->undistort(test::frameOf(camera, test::imageOf(64, 48, ColorFormat::GRAY16))); }),
              "Orvanta error: x:511");
    // The table covers the size it was built for only.
    EXPECT_EQ(undistorterErrorOf(
                  [&] { interpolating->undistort(test::frameOf(camera, test::imageOf(128, 96, ColorFormat::GRAY))); }),
              "Orvanta error: Cannot undistort a 128x96 image with the undistorter built for 64x48 images of its "
              "camera.");
    // Without interpolation 16-bit images are fine.
    const auto nearest = slam::Undistorter::build(camera, 64, 48, false);
    // The depth scale of 0.001 must survive along with the format, since the 16-bit values mean
    // nothing without it.
    const auto depth = nearest->undistort(test::frameOf(camera, test::imageOf(64, 48, ColorFormat::GRAY16), 0.001));
    EXPECT_EQ(depth->image->getColorFormat(), ColorFormat::GRAY16);
    EXPECT_EQ(depth->depthScale, 0.001);
}

TEST(Undistorter, DropsFeaturesAndMarkersThatLeaveThePicture) {
    // The pinhole zooms in by 240/236 about the centre, so the outermost
    // pixels leave the picture.
    const auto camera = identityLikeCamera(640, 480);
    const auto undistorter = slam::Undistorter::build(camera, 640, 480, true);
    auto frame = test::frameOf(camera, test::imageOf(640, 480, ColorFormat::GRAY));
    // Feature 2 at (1, 1) lands at y = 240 - 239 * 240 / 236, about -3, and is dropped. Feature 3
    // moves from 100 to about 101.7 pixels right of the centre and stays.
    frame->sparseFeatures = {
        {1, {320.0f, 240.0f}, {0, 0, 0}, 0}, {2, {1.0f, 1.0f}, {0, 0, 0}, 0}, {3, {420.0f, 240.0f}, {0, 0, 0}, 0}};
    orvanta::mapping::VisualMarker inside{};
    inside.id = 7;
    inside.center = {320.0f, 240.0f};
    inside.corners = {{{300.0f, 260.0f}, {340.0f, 260.0f}, {340.0f, 220.0f}, {300.0f, 220.0f}}};
    orvanta::mapping::VisualMarker cornerOut = inside;
    cornerOut.id = 8;
    // One corner outside is enough to lose the marker: row 0 lands at about -4, although the
    // centre and the other three corners stay inside.
    cornerOut.corners[2] = {639.0f, 0.0f};
    frame->visualMarkers = {inside, cornerOut};

    const auto result = undistorter->undistort(frame);
    ASSERT_EQ(result->sparseFeatures.size(), 2u);
    // The kept features retain their ids and order, with the gap of the dropped one closed.
    EXPECT_EQ(result->sparseFeatures[0].id, 1);
    EXPECT_NEAR(result->sparseFeatures[0].pixelCoordinates.x, 320.0f, 1e-3);
    EXPECT_EQ(result->sparseFeatures[1].id, 3);
    EXPECT_NEAR(result->sparseFeatures[1].pixelCoordinates.x, 320.0 + 100.0 * 240.0 / 236.0, 1e-2);
    ASSERT_EQ(result->visualMarkers.size(), 1u);
    EXPECT_EQ(result->visualMarkers[0].id, 7);
    EXPECT_NEAR(result->visualMarkers[0].corners[0].x, 320.0 - 20.0 * 240.0 / 236.0, 1e-2);
}

} // namespace
