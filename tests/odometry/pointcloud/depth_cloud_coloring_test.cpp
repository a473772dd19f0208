/*
 * Tests how PointCloudHandler colours a depth cloud from the first frame's picture and hands it to
 * the debug display. Scene builds a frame set with flat depth and known cameras, a test swaps in a
 * picture or a front-end image, and color() then runs the handler. The outcome shows in two
 * places: the colours stored in the source cloud, and the copy kept by ColouredCloudVisualization.
 * expectedColor() repeats the projection independently, while it and image() both take their
 * values from band(), so those three must change together. Pictures have to be in place before
 * color() is called.
 */
#include "odometry/pointcloud/point_cloud_handler.h"
#include "parameters/parameters.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/image.h"
#include "util/image/bitmap.h"
#include "util/sensors/point_cloud.h"

#include "support/exception_message.h"
#include "tracker/frame/frame_fixtures.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// With points taken at a stride of 5 pixels, this size gives columns 0 to 60 and rows 0 to 45,
// which is 13 * 10 = 130 points.
constexpr int COLOUR_WIDTH = 64, COLOUR_HEIGHT = 48;
// Both cameras use this focal length and the same vertical centre, so going from one to the other
// is a purely horizontal offset whatever the depth.
constexpr double FOCAL = 40.0;
// The first frame's camera sees the depth camera's pixel x at x + SHIFT.
constexpr int SHIFT = 26;
// Scene writes this into the frame set and the display callback expects it back, which shows that
// the set's number is passed on.
constexpr int FRAME_NUMBER = 9;

// Keeps a copy of the last cloud received so that a test can inspect it after the call. The call
// count tells an empty cloud apart from no call at all.
class ColouredCloudVisualization : public odometry::PointCloudVisualization {
public:
    int calls = 0;
    util::PointCloud cloud;
    void addPointCloud(int frameNumber, const util::PointCloud &c, const util::Colors *colors, bool raw) override {
        ++calls;
        cloud = c;
        EXPECT_EQ(frameNumber, FRAME_NUMBER);
        // Compares addresses: the colours must be the member of the very cloud passed along, and
        // an equal copy elsewhere would fail.
        EXPECT_EQ(colors, &c.colors);
        EXPECT_FALSE(raw);
    }
};

// Colour bands 5 pixels wide, placed so that a pixel coordinate off by a
// rounding error stays in its band: band(x) = (x + 2) / 5.
std::uint8_t band(int v) { return std::uint8_t((v + 2) / 5 * 10); }

// The first channel depends on the column alone and the second on the row alone, so a mismatch
// tells which axis was sampled wrongly. The 99 in a fourth channel must not turn up in any RGB
// result.
std::shared_ptr<util::Bitmap> image(int channels) {
    std::shared_ptr<util::Bitmap> b =
        util::Bitmap::createZeroed(COLOUR_WIDTH, COLOUR_HEIGHT, channels, util::Bitmap::DataType::UINT8);
    cv::Mat &m = b->getMat();
    for (int y = 0; y < COLOUR_HEIGHT; ++y) {
        for (int x = 0; x < COLOUR_WIDTH; ++x) {
            std::uint8_t *p = m.ptr<std::uint8_t>(y) + x * channels;
            const std::uint8_t values[4] = {band(x), band(y), 200, 99};
            if (channels == 1) {
                // Packs both bands into one byte, the row band in the units digit. Pixel (31, 10)
                // gives 60 + 20 / 10 = 62, and the far corner gives the largest value, 130 + 9 =
                // 139, so nothing overflows.
                p[0] = std::uint8_t(band(x) + band(y) / 10);
            } else {
                for (int c = 0; c < channels; ++c) p[c] = values[c % 4];
            }
        }
    }
    return b;
}

// A set whose first frame carries a depth frame of 2 m on every pixel,
// measured by a camera whose principal point is SHIFT pixels left of the
// first frame's: the depth cloud's right part falls off the frame's image.
struct Scene {
    odometry::Parameters parameters;
    test::SetBuilder builder;
    tracker::FrameSet::FrameList vioFrames;
    std::unique_ptr<odometry::PointCloudHandler> handler;
    ColouredCloudVisualization visualization;

    // The colouring switch is set before the handler is built from the parameters. The handler is
    // given the address of the visualization member, so a Scene must stay where it was
    // constructed.
    explicit Scene(bool coloring = true, bool depth = true) {
        parameters.tracker.depthPointCloudColoringEnabled = coloring;
        handler = odometry::PointCloudHandler::build(parameters);
        handler->connectDebugVisualization(&visualization);
        // The principal point lies at 32 + 26 = 58 here and at 32 in the depth camera. Depth
        // column 35 therefore lands on column 61, the last sampled one that fits, while column 40
        // would land on 66, past the width of 64.
        builder.add(test::greyBitmap(COLOUR_WIDTH, COLOUR_HEIGHT, 50)).camera =
            tracker::Camera::create(test::pinholeParameters(FOCAL, COLOUR_WIDTH / 2.0 + SHIFT, COLOUR_HEIGHT / 2.0),
                                    COLOUR_WIDTH, COLOUR_HEIGHT);
        builder.add(test::greyBitmap(COLOUR_WIDTH, COLOUR_HEIGHT, 50)).camera =
            test::pinhole(COLOUR_WIDTH, COLOUR_HEIGHT, FOCAL);
        builder.build();
        tracker::Frame &first = *builder.set.frames[0];
        const std::shared_ptr<const tracker::Camera> depthCamera = test::pinhole(COLOUR_WIDTH, COLOUR_HEIGHT, FOCAL);
        first.depthFrame = tracker::DepthFrame::create(parameters);
        // The factor 0.001 turns the raw depth value 2000 into 2 m, and the identity transform
        // leaves no rotation or offset between depth points and camera.
        first.depthFrame->reset(COLOUR_WIDTH, COLOUR_HEIGHT, 0.001, true, depthCamera, depthCamera,
                                Eigen::Matrix4d::Identity(), nullptr);
        if (depth) first.depthFrame->setDepthBitmap(test::depthBitmap(COLOUR_WIDTH, COLOUR_HEIGHT, 2000), nullptr);
        builder.set.number = FRAME_NUMBER;
        builder.set.getVioFrames(vioFrames);
    }

    tracker::Frame &first() { return *builder.set.frames[0]; }
    const util::PointCloud &depthCloud() { return *first().depthFrame->getPointCloud(); }
    void color() { handler->colorDepthPointCloud(builder.set, vioFrames); }
};

// The colour that a depth point should get from an image of `channels`
// channels, read back as RGB; black off the image.
std::array<std::uint8_t, 3> expectedColor(const Eigen::Vector3f &p, int channels) {
    const int x = int(std::lround(FOCAL * p.x() / p.z() + COLOUR_WIDTH / 2.0)) + SHIFT;
    const int y = int(std::lround(FOCAL * p.y() / p.z() + COLOUR_HEIGHT / 2.0));
    // The right edge is the one limit to check: sampled columns start at 0, so x starts at 26, and
    // y stays between 0 and 45.
    if (x >= COLOUR_WIDTH) return {{0, 0, 0}};
    if (channels == 1) {
        const auto g = std::uint8_t(band(x) + band(y) / 10);
        return {{g, g, g}};
    }
    return {{band(x), band(y), 200}};
}

TEST(ColorDepthPointCloud, PointsTakeTheImageColourWhereTheFirstCameraSeesThem) {
    for (const int channels : {3, 4, 1}) {
        Scene scene;
        // The grey picture goes into bitmap with no colour copy set. In the other two rounds the
        // colour copy has to win over the plain grey picture the scene was built with.
        if (channels == 1) {
            scene.first().bitmap = image(1);
        } else {
            scene.first().colorBitmap = image(channels);
        }
        scene.color();
        const util::PointCloud &cloud = scene.depthCloud();
        ASSERT_EQ(cloud.positions.size(), std::size_t((COLOUR_WIDTH / 5 + 1) * (COLOUR_HEIGHT / 5 + 1))) << "stride 5";
        ASSERT_EQ(cloud.colors.size(), cloud.positions.size()) << channels;
        int black = 0;
        for (std::size_t k = 0; k < cloud.positions.size(); ++k) {
            std::array<std::uint8_t, 3> rgb;
            cloud.colors.getRgb(k, rgb);
            const std::array<std::uint8_t, 3> expected = expectedColor(cloud.positions[k], channels);
            EXPECT_EQ(rgb, expected) << channels << " point " << k;
            // A point on the picture is never expected to be black, because its column is at least
            // 26 and band(26) is already 50. The count therefore equals the number of points off
            // the picture.
            black += expected == std::array<std::uint8_t, 3>{{0, 0, 0}};
        }
        // Columns 40, 45, 50, 55 and 60 times ten rows make 50 points.
        EXPECT_EQ(black, 5 * (COLOUR_HEIGHT / 5 + 1)) << "columns 40 to 60 fall off the image";

        ASSERT_EQ(scene.visualization.calls, 1);
        EXPECT_EQ(scene.visualization.cloud.positions, cloud.positions);
        ASSERT_EQ(scene.visualization.cloud.colors.size(), cloud.colors.size());
        std::array<std::uint8_t, 3> a, b;
        for (std::size_t k = 0; k < cloud.colors.size(); ++k) {
            scene.visualization.cloud.colors.getRgb(k, a);
            cloud.colors.getRgb(k, b);
            EXPECT_EQ(a, b);
        }
    }
}

// A front-end image that carries its own point cloud and colour copy.
class FrontEndImage : public tracker::Image {
public:
    // Shared with the test, which fills in the positions and reads the colours back through the
    // same object.
    std::shared_ptr<util::PointCloud> cloud = std::make_shared<util::PointCloud>();
    // Lets a test withdraw the depth while the cloud still holds its points.
    bool depth = true;

    FrontEndImage() : Image(COLOUR_WIDTH, COLOUR_HEIGHT, 0) {}
    bool hasDepth() const override { return depth; }
    std::shared_ptr<util::PointCloud> getPointCloud() override { return cloud; }
    void detect(const std::vector<Point> &, int, std::vector<Point> &, odometry::FrameVisualization *) override {}
    void track(Image &, const std::vector<Point> &, std::vector<Point> &, std::vector<int> &, bool, int) override {}
    float getDistance(const Point &) const override { return -1.0f; }
    bool hasBitmap() const override { return false; }
    bool isPreTracked() const override { return false; }
    bool isPlainTracking() const override { return false; }
    bool isNewImage(Image &) override { return true; }
    util::Bitmap *getBitmapPointer() override { return nullptr; }
    // With no camera offered here, the projection has to use the camera of the frame.
    std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return nullptr; }
    void visualize(cv::Mat &, int) override {}
};

TEST(ColorDepthPointCloud, AFrontEndImageColoursItsOwnCloud) {
    Scene scene;
    auto front = std::make_shared<FrontEndImage>();
    // Ahead of the first camera at pixels (0, 0), (26 + 5, 10) and off the image.
    front->cloud->positions = {Eigen::Vector3f(-(32.0f + SHIFT) / 40.0f, -24.0f / 40.0f, 1.0f),
                               Eigen::Vector3f(-27.0f / 40.0f, -14.0f / 40.0f, 1.0f), Eigen::Vector3f(2, 0, 1)};
    front->setAttachment(image(3));
    scene.builder.set.images[0] = front;
    scene.color();
    ASSERT_EQ(front->cloud->colors.size(), 3u);
    std::array<std::uint8_t, 3> rgb;
    front->cloud->colors.getRgb(0, rgb);
    EXPECT_EQ(rgb, (std::array<std::uint8_t, 3>{{band(0), band(0), 200}}));
    front->cloud->colors.getRgb(1, rgb);
    // In integer division band(31) = 33 / 5 * 10 = 60 and band(10) = 12 / 5 * 10 = 20.
    EXPECT_EQ(rgb, (std::array<std::uint8_t, 3>{{band(SHIFT + 5), band(10), 200}}));
    front->cloud->colors.getRgb(2, rgb);
    EXPECT_EQ(rgb, (std::array<std::uint8_t, 3>{{0, 0, 0}}));
    EXPECT_TRUE(scene.depthCloud().colors.empty()) << "the frame's own depth is not used";
    ASSERT_EQ(scene.visualization.calls, 1);
    EXPECT_EQ(scene.visualization.cloud.positions, front->cloud->positions);

    front->depth = false; // a source without depth: nothing to colour
    // Cleared first, so that colours left from the earlier run cannot be mistaken for new ones.
    front->cloud->colors.clear();
    scene.color();
    EXPECT_TRUE(front->cloud->colors.empty());
    // The earlier run left three positions in this copy, so finding it empty proves that the
    // display was called again with an empty cloud.
    EXPECT_TRUE(scene.visualization.cloud.positions.empty());
}

// If colours were appended, the second run would leave 260 of them for 130 points.
TEST(ColorDepthPointCloud, ColouringAgainReplacesTheColours) {
    Scene scene;
    scene.first().colorBitmap = image(3);
    scene.color();
    scene.color();
    EXPECT_EQ(scene.depthCloud().colors.size(), scene.depthCloud().positions.size());
}

// Two channels fit neither grey nor colour; 1, 3 and 4 are the counts accepted in the first test.
TEST(ColorDepthPointCloud, ImagesOfOtherChannelCountsAreRefused) {
    Scene scene;
    scene.first().colorBitmap =
        util::Bitmap::createZeroed(COLOUR_WIDTH, COLOUR_HEIGHT, 2, util::Bitmap::DataType::UINT8);
    EXPECT_EQ(errorOf([&] { scene.color(); }), "Orvanta error: invalid number of channels");
}

TEST(ColorDepthPointCloud, WithoutPointsTheDisplayGetsAnEmptyCloud) {
    Scene scene(true, false); // a depth frame without depth
    scene.first().colorBitmap = image(3);
    scene.color();
    ASSERT_EQ(scene.visualization.calls, 1);
    EXPECT_TRUE(scene.visualization.cloud.positions.empty());
    EXPECT_TRUE(scene.visualization.cloud.colors.empty());

    Scene imageless; // depth, but an empty colour copy to colour from
    // The pointer is set but the picture holds nothing. The scene's grey picture is not used in
    // its place, as the depth cloud stays without colours.
    imageless.first().colorBitmap = util::Bitmap::createEmpty();
    imageless.color();
    ASSERT_EQ(imageless.visualization.calls, 1);
    EXPECT_TRUE(imageless.visualization.cloud.positions.empty());
    EXPECT_TRUE(imageless.depthCloud().colors.empty());
}

TEST(ColorDepthPointCloud, DoesNothingWhenSwitchedOff) {
    Scene scene(false);
    scene.first().colorBitmap = image(3);
    scene.color();
    // Zero calls, not one call with an empty cloud: when switched off the handler leaves the
    // display alone, unlike when there is merely nothing to colour.
    EXPECT_EQ(scene.visualization.calls, 0);
    EXPECT_TRUE(scene.depthCloud().colors.empty());
}

} // namespace
