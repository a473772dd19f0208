/*
 * Checks the image sources that do not rely on the built-in tracker alone: features tracked
 * elsewhere, colour images with depth, and a front end supplied by the user. In each case a
 * factory makes the images, track fills in points and statuses relative to another image, and
 * detect offers new points. Pre-tracked images do no matching on pixels: a point is looked up by
 * its stored position, and its id gives the position in the other image. Secondary images get
 * their points from the primary, through stored second positions or through depth, and refuse
 * detection. Statuses appear as plain numbers, 1 for tracked and 3 for lost.
 */
#include "frame_fixtures.h"

#include "orvanta/frontend.h"
#include "support/exception_message.h"
#include "support/synthetic_images.h"
#include "tracker/frame/frontend_images.h"
#include "tracker/frame/pre_tracked_images.h"
#include "tracker/frame/rgbd_images.h"

#include <gtest/gtest.h>

#include <algorithm>

using tracker::Feature;
using tracker::Image;

namespace {

// A feature seen in one view only keeps (-1, -1) as its second position.
Feature feature(int id, float x, float y, float x2 = -1.0f, float y2 = -1.0f) {
    Feature f;
    f.id = id;
    f.point = {Feature::Point{x, y}, Feature::Point{x2, y2}};
    return f;
}

// Pairs can be compared and sorted directly, which the tests use to check whole lists at once.
std::vector<std::pair<float, float>> asPairs(const std::vector<Image::Point> &points) {
    std::vector<std::pair<float, float>> out;
    for (const auto &p : points) out.emplace_back(p.x, p.y);
    return out;
}

// The factory is built from parameters, which must therefore be declared before it. The second
// transform puts a camera 0.1 m to the right of the first.
struct PreTrackedFixture : testing::Test {
    odometry::Parameters parameters;
    std::vector<Eigen::Matrix4d> transforms = {test::imuToCamera(Eigen::Vector3d::Zero()),
                                               test::imuToCamera(Eigen::Vector3d(0.1, 0, 0))};
    std::shared_ptr<const tracker::Camera> camera = test::pinhole(160, 120, 100.0);
    std::unique_ptr<Image::PreTrackedFactory> factory = Image::PreTrackedFactory::create(parameters);

    std::unique_ptr<Image> frame(const std::vector<Feature> &features, int width = 160, int height = 120) {
        return factory->createPreTracked(width, height, features, camera, transforms);
    }
};

TEST_F(PreTrackedFixture, TrackContinuesIdsAndDetectOffersTheRest) {
    auto first = frame({feature(1, 10, 10), feature(2, 20, 20), feature(3, 30, 30)});
    // Id 2 appears twice, and the later entry (25, 26) is the one that tracking must return. Id 1
    // is gone, so its point is lost.
    auto second = frame({feature(2, 21, 22), feature(3, 31, 32), feature(4, 40, 40), feature(2, 25, 26)});
    std::vector<Image::Point> points;
    std::vector<int> statuses;
    // 20.0001 is not the stored point: lost.
    second->track(*first, {{10, 10}, {20, 20}, {30.0001f, 30}}, points, statuses, false, 0);
    EXPECT_EQ(statuses, (std::vector<int>{3, 1, 3}));
    // Lost points keep the position that was passed in.
    EXPECT_EQ(asPairs(points), (std::vector<std::pair<float, float>>{{10, 10}, {25, 26}, {30.0001f, 30}}));
    std::vector<Image::Point> detected;
    // Detection leaves out ids that the track call above has continued, so the order of the two
    // calls matters. Id 3 was never matched because of its inexact position, and is offered again
    // along with the new id 4.
    second->detect({}, 0, detected, nullptr);
    auto found = asPairs(detected);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::pair<float, float>>{{31, 32}, {40, 40}})); // id 2 continued, id 3 not
}

TEST_F(PreTrackedFixture, DetectionOrderIsASeededShuffle) {
    std::vector<Feature> features;
    // The x coordinate equals the id, so a sorted list is the original order and a shuffle shows
    // up as a difference from it.
    for (int id = 0; id < 30; ++id) features.push_back(feature(id, float(id), 0));
    auto orderOf = [&](Image::PreTrackedFactory &f) {
        std::vector<Image::Point> detected;
        f.createPreTracked(160, 120, features, camera, transforms)->detect({}, 0, detected, nullptr);
        return asPairs(detected);
    };
    const auto first = orderOf(*factory);
    // A fresh factory starts its random sequence anew, so the same seed must give the same order.
    EXPECT_EQ(orderOf(*Image::PreTrackedFactory::create(parameters)), first);
    auto sorted = first;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NE(sorted, first);
    parameters.core.randomNumberSeed = 99;
    // The new seed is tried with a factory created after the change.
    EXPECT_NE(orderOf(*Image::PreTrackedFactory::create(parameters)), first);
}

TEST_F(PreTrackedFixture, ImagesWithoutBitmapShareTheBlankOfTheFirstSize) {
    auto first = frame({});
    auto later = frame({}, 320, 240);
    // The second frame asked for 320 by 240 but takes the size of the blank made for the first.
    EXPECT_EQ(later->width, 160u);
    EXPECT_EQ(first->getBitmap(), nullptr);
    EXPECT_FALSE(first->hasBitmap());
    // The two getters differ on purpose here: getBitmap reports that there is no real image, while
    // getBitmapPointer hands out the shared blank.
    ASSERT_NE(first->getBitmapPointer(), nullptr);
    EXPECT_EQ(first->getBitmapPointer(), later->getBitmapPointer());
    const cv::Mat &blank = dynamic_cast<tracker::CpuImage &>(*first).getMat();
    EXPECT_EQ(blank.size(), cv::Size(160, 120));
    EXPECT_EQ(cv::countNonZero(blank), 0);
    EXPECT_TRUE(first->isPreTracked());
    // The answer is true although both images share the same blank pixels, so it cannot come from
    // comparing them.
    EXPECT_TRUE(first->isNewImage(*later));
    EXPECT_EQ(first->getDepthScale(), 0.0);
}

TEST_F(PreTrackedFixture, StereoSecondaryMapsToTheSecondView) {
    const cv::Mat pixels(120, 160, CV_8U, cv::Scalar(77));
    // Feature 5 sits at (10, 11) in the first view and (4, 11) in the second. Only the first view
    // is given pixels.
    auto pair = factory->createPreTrackedStereo(160, 120, {feature(5, 10, 11, 4, 11)}, camera, camera,
                                                test::bitmapOf(pixels).get(), nullptr, transforms);
    EXPECT_TRUE(pair.first->hasBitmap());
    EXPECT_FALSE(pair.second->hasBitmap());
    EXPECT_EQ(dynamic_cast<tracker::CpuImage &>(*pair.first).getMat().at<std::uint8_t>(3, 3), 77);
    std::vector<Image::Point> points;
    std::vector<int> statuses;
    // Tracking from the primary to the secondary of one pair moves between views, not through
    // time. No feature is stored at (1, 1), so that point is lost and stays where it was.
    pair.second->track(*pair.first, {{10, 11}, {1, 1}}, points, statuses, false, 0);
    EXPECT_EQ(statuses, (std::vector<int>{1, 3}));
    EXPECT_EQ(asPairs(points), (std::vector<std::pair<float, float>>{{4, 11}, {1, 1}}));
    std::vector<Image::Point> detected;
    EXPECT_EQ(errorOf([&] { pair.second->detect({}, 0, detected, nullptr); }), "Orvanta error: x:137");
}

// Depth camera 0.1 m to the right of the colour camera, a wall 2 m away:
// points move left by f b / Z = 5 pixels in the depth camera.
TEST_F(PreTrackedFixture, DepthSecondaryPlacesPointsThroughTheDepth) {
    auto depth = test::depthBitmap(160, 120, 2000);
    // A zero means no depth, so the 20 leftmost columns, including the query at (10, 60), cannot
    // be transferred.
    depth->getMat()(cv::Rect(0, 0, 20, 120)).setTo(0);
    auto pair = factory->createPreTrackedDepth(160, 120, {feature(1, 80, 60)}, camera, camera, depth.get(), 0.001, true,
                                               transforms);
    EXPECT_EQ(pair.first->getDepthScale(), 0.001);
    ASSERT_TRUE(pair.first->getDepthFrame());
    EXPECT_NE(pair.first->getSharedDepthBitmap(), depth); // a pooled copy
    std::vector<Image::Point> points;
    std::vector<int> statuses;
    pair.second->track(*pair.first, {{80, 60}, {10, 60}}, points, statuses, false, 0);
    EXPECT_EQ(statuses, (std::vector<int>{1, 3}));
    // The point moves from x = 80 to 80 - 5 = 75; y is unchanged because the cameras differ only
    // sideways.
    EXPECT_NEAR(points[0].x, 75.0f, 1e-3);
    EXPECT_NEAR(points[0].y, 60.0f, 1e-3);
    EXPECT_EQ(points[1].x, 10.0f); // no depth there: unchanged
}

TEST_F(PreTrackedFixture, DepthTransferBehindTheSecondCameraIsLost) {
    // The second camera looks backwards: nothing projects into it.
    transforms[1] = test::imuToCamera(Eigen::Vector3d(0.1, 0, 0),
                                      Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix());
    // The transforms are passed in with each pair, so replacing one after the fixture has built
    // its factory still takes effect.
    auto depth = test::depthBitmap(160, 120, 2000);
    auto pair = factory->createPreTrackedDepth(160, 120, {}, camera, camera, depth.get(), 0.001, true, transforms);
    std::vector<Image::Point> points;
    std::vector<int> statuses;
    pair.second->track(*pair.first, {{80, 60}}, points, statuses, false, 0);
    EXPECT_EQ(statuses, std::vector<int>{3});
    EXPECT_EQ(points[0].x, 80.0f);
}

// Stands for a rig with one camera. The base class is built first, so its transforms are ready to
// be copied here.
struct RgbdFixture : PreTrackedFixture {
    std::vector<Eigen::Matrix4d> sameTransforms = {transforms[0]};
};

TEST_F(RgbdFixture, AlignedAndUnalignedDepthAndSharedSequence) {
    auto rgbd = Image::RGBDFactory::create(parameters, transforms);
    cv::Mat colour(120, 160, CV_8UC3, cv::Scalar(10, 20, 30));
    auto depth = test::depthBitmap(160, 120, 2000);
    // A null depth camera means that depth is aligned with colour, and the colour camera then
    // serves for both.
    auto aligned = rgbd->createRgbdImages(camera, *test::bitmapOf(colour), nullptr, *depth, 0.001, transforms);
    EXPECT_EQ(aligned.first->getDepthCamera(), camera);
    // The pixel lies on the optical axis, where distance and depth are the same 2 m.
    EXPECT_NEAR(aligned.first->getDistance({80.0f, 60.0f}), 2.0f, 1e-4);
    EXPECT_TRUE(aligned.first->hasBitmap());
    EXPECT_FALSE(aligned.second->hasBitmap());
    // The second image has no bitmap of its own but returns the one of the first.
    EXPECT_EQ(aligned.second->getBitmap(), aligned.first->getBitmap());
    EXPECT_EQ(aligned.second->cameraIndex, 1);
    std::vector<Image::Point> detected;
    EXPECT_EQ(errorOf([&] { aligned.second->detect({}, 0, detected, nullptr); }), "Orvanta error: x:82");

    // This camera has the same values as the colour camera but is a separate object, so the
    // pointer comparison below shows which one the image holds.
    auto depthCamera = test::pinhole(160, 120, 100.0);
    auto unaligned = rgbd->createRgbdImages(camera, *test::bitmapOf(colour), depthCamera, *depth, 0.001, transforms);
    EXPECT_EQ(unaligned.first->getDepthCamera(), depthCamera);
    // The depth camera's wall is 2 m away; the colour ray through the centre
    // meets it there too.
    Eigen::Vector3d point;
    EXPECT_GT(unaligned.first->getDepthFrame()->getPoint({80.0f, 60.0f}, point), 0.0f);
    EXPECT_NEAR(point.z(), 2.0, 0.03);
    EXPECT_TRUE(unaligned.first->isNewImage(*aligned.first) == false); // same colour pixels
}

TEST_F(RgbdFixture, PrimaryTracksOnItsColourImage) {
    auto rgbd = Image::RGBDFactory::create(parameters, sameTransforms);
    auto depth = test::depthBitmap(160, 120, 1500);
    auto first = rgbd->createRgbdImages(camera, *test::bitmapOf(test::denseTexture(160, 120, 5)), nullptr, *depth,
                                        0.001, sameTransforms);
    // The same texture seed with a shift of 1.5 pixels makes the true motion of each corner known.
    auto second = rgbd->createRgbdImages(camera, *test::bitmapOf(test::denseTexture(160, 120, 5, 1.5, 0.0)), nullptr,
                                         *depth, 0.001, sameTransforms);
    std::vector<Image::Point> corners, tracked;
    std::vector<int> statuses;
    first.first->detect({}, 8, corners, nullptr);
    ASSERT_GT(corners.size(), 5u);
    // Tracking starts from the positions already in the output list, here the old corners.
    tracked = corners;
    second.first->track(*first.first, corners, tracked, statuses, false, -1);
    EXPECT_NEAR(tracked[0].x - corners[0].x, 1.5f, 0.1f);
    EXPECT_TRUE(second.first->isNewImage(*first.first));
}

class ScriptedFrontend : public orvanta::Frontend {
public:
    void detect(int, int, const std::uint8_t *pixels, std::vector<orvanta::PixelCoordinates> &out) override {
        out = {{float(pixels[0]), 1.0f}};
    }
    void track(int, int, const std::uint8_t *, const std::uint8_t *, const std::vector<orvanta::PixelCoordinates> &,
               std::vector<orvanta::PixelCoordinates> &points, std::vector<bool> &tracked, bool) override {
        for (auto &p : points) p.x += 1.0f;
        tracked = flags;
    }
    std::vector<bool> flags;
};

TEST_F(RgbdFixture, FrontEndDetectsAndTracksOnRawGreyPixels) {
    auto owned = std::make_unique<ScriptedFrontend>();
    // The factory takes ownership, so this plain pointer for setting the flags is valid only while
    // the front end lives there.
    ScriptedFrontend *frontend = owned.get();
    auto factory = Image::FrontendFactory::create(std::move(owned), parameters);
    auto first = factory->createImage(*test::greyBitmap(160, 120, 42), camera, 0, sameTransforms);
    auto second = factory->createImage(*test::greyBitmap(160, 120, 43), camera, 0, sameTransforms);
    std::vector<Image::Point> detected;
    first->detect({}, 0, detected, nullptr);
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(detected[0].x, 42.0f);

    std::vector<Image::Point> points = {{1, 1}, {2, 2}};
    std::vector<int> statuses;
    frontend->flags = {true, false};
    // The same list serves as input and output, so the old positions must not be lost before they
    // are used. The flags true and false become 1 and 3, and x goes from 1 to 2.
    second->track(*first, points, points, statuses, false, 0);
    EXPECT_EQ(statuses, (std::vector<int>{1, 3}));
    EXPECT_EQ(points[0].x, 2.0f);
    frontend->flags.clear();
    second->track(*first, points, points, statuses, false, 0);
    // Statuses follow the length of the front end's flags and are not padded to the number of
    // points.
    EXPECT_TRUE(statuses.empty());

    // Tracking an image against itself is refused, as are the depth queries below, since these
    // images carry no depth. Asking for the depth frame is allowed and gives null.
    EXPECT_EQ(errorOf([&] { second->track(*second, points, points, statuses, false, 0); }), "Orvanta error: x:162");
    EXPECT_EQ(errorOf([&] { second->getDistance({1, 1}); }), "Orvanta error: x:113");
    EXPECT_EQ(errorOf([&] { second->getPointCloud(); }), "Orvanta error: x:380");
    EXPECT_EQ(errorOf([&] { second->getDepthScale(); }),
              "Orvanta error: Depth image not supported. Check that getSharedDepthBitmap() exists first");
    EXPECT_EQ(second->getCamera(), camera);
    EXPECT_EQ(second->getDepthFrame(), nullptr);
}

} // namespace
