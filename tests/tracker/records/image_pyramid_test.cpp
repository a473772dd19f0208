/*
 * Checks that pooled image pyramids match OpenCV's own, borders included, and that reusing them is
 * sound. Most tests build through a factory and hand the matrices to expectSameAsOpenCv. A pyramid
 * returns to its pool when the last shared_ptr to it goes, so the tests hold or reset these
 * pointers to steer which one comes next. The remaining tests cover late derivatives, heap use,
 * the pool's limit and a frame that keeps its first pyramid.
 */
#include "tracker/records/image_pyramid.h"

#include "parameters/parameters.h"
#include "support/exception_message.h"
#include "support/synthetic_images.h"
#include "util/image/bitmap.h"

#include <gtest/gtest.h>
#include <opencv2/video/tracking.hpp>

#include <memory>
#include <vector>

// Replaces malloc: after every system header.
#include "support/allocation_counting.h"

namespace {

using tracker::ImagePyramid;

TEST(ImagePyramid, LevelsInterleaveImagesAndDerivatives) {
    odometry::ParametersTracker parameters;
    parameters.opticalFlowLevels = 2;
    auto factory = ImagePyramid::Factory::build(parameters);
    cv::Mat image = test::texturedImage(160, 120);
    auto pyramid = factory->build(image);
    const std::vector<cv::Mat> &levels = pyramid->levels();
    // opticalFlowLevels is the highest level, not a count: 2 gives levels 0, 1 and 2, each with an
    // image and a derivative matrix, hence 6.
    ASSERT_EQ(levels.size(), 6u);
    for (int level = 0; level <= 2; ++level) {
        const cv::Mat &levelImage = levels[2 * level];
        const cv::Mat &derivatives = levels[2 * level + 1];
        EXPECT_EQ(levelImage.cols, 160 >> level);
        EXPECT_EQ(levelImage.rows, 120 >> level);
        EXPECT_EQ(levelImage.type(), CV_8UC1);
        // Two signed 16-bit channels, one derivative each for x and y. Only type and size are
        // looked at here, not the values.
        EXPECT_EQ(derivatives.type(), CV_16SC2);
        EXPECT_EQ(derivatives.size(), levelImage.size());
    }
    EXPECT_EQ(cv::norm(levels[0], image, cv::NORM_INF), 0.0);
}

// Lucas-Kanade reads the pyramid's borders as well as its levels, so every
// element of every level's bordered extent must equal OpenCV's own builder.
void expectSameAsOpenCv(const std::vector<cv::Mat> &levels, const cv::Mat &image, int window, int maxLevel) {
    std::vector<cv::Mat> reference;
    cv::buildOpticalFlowPyramid(image, reference, cv::Size(window, window), maxLevel, true, cv::BORDER_REFLECT_101,
                                cv::BORDER_CONSTANT, true);
    ASSERT_EQ(levels.size(), reference.size());
    for (size_t i = 0; i < levels.size(); ++i) {
        // These copies are headers over the same pixels, so widening them below leaves the
        // caller's matrices as they are.
        cv::Mat ours = levels[i], theirs = reference[i];
        ASSERT_EQ(ours.size(), theirs.size()) << "level matrix " << i;
        ASSERT_EQ(ours.type(), theirs.type()) << "level matrix " << i;
        // Grows the view into the border around the level. adjustROI stops at the edge of the
        // underlying buffer, so the size check that follows also shows that both have equal room.
        ours.adjustROI(window, window, window, window);
        theirs.adjustROI(window, window, window, window);
        ASSERT_EQ(ours.size(), theirs.size()) << "level matrix " << i;
        // Viewing two channels as one lets a single norm cover both derivatives; a maximum
        // difference of zero means that all elements agree.
        EXPECT_EQ(cv::norm(ours.reshape(1), theirs.reshape(1), cv::NORM_INF), 0.0) << "level matrix " << i;
    }
}

struct PyramidCase {
    int cols, rows, window, levels;
};

// OpenCV halves sizes rounding up and stops before a level with a side no longer than the window.
// 100x23 with window 7 goes to 50x12, and 25x6 is too small, so two levels remain although level 3
// was asked for.
TEST(ImagePyramid, EqualsOpenCvsPyramidBordersIncluded) {
    // Even and odd sizes, sizes that stop the pyramid early, tiny images.
    const PyramidCase cases[] = {{640, 400, 21, 3}, {641, 401, 11, 3}, {37, 29, 5, 4},
                                 {100, 23, 7, 3},   {5, 4, 3, 2},      {1, 1, 3, 1}};
    for (const PyramidCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows << " window " << c.window);
        odometry::ParametersTracker parameters;
        parameters.opticalFlowWindow = c.window;
        parameters.opticalFlowLevels = c.levels;
        auto factory = ImagePyramid::Factory::build(parameters);
        cv::Mat image(c.rows, c.cols, CV_8UC1);
        // The upper bound is exclusive, so the values span 0 to 255.
        cv::randu(image, 0, 256);
        // Saturated regions reach the filters' largest sums.
        image(cv::Rect(0, 0, (c.cols + 1) / 2, (c.rows + 1) / 2)).setTo(255);
        auto pyramid = factory->build(image);
        expectSameAsOpenCv(pyramid->withDerivatives(), image, c.window, c.levels);
        // A region of a larger image is its own image: nothing outside it is read.
        cv::Mat larger(c.rows + 4, c.cols + 6, CV_8UC1);
        cv::randu(larger, 0, 256);
        // Leaves 3 columns and 2 rows on each side. Two rows are fewer than the smallest window,
        // 3, so the surroundings cannot serve as the border and one has to be made from the region
        // itself.
        cv::Mat region = larger(cv::Rect(3, 2, c.cols, c.rows));
        pyramid.reset();
        pyramid = factory->build(region);
        expectSameAsOpenCv(pyramid->withDerivatives(), region, c.window, c.levels);
    }
}

TEST(ImagePyramid, AnInputWithRoomForTheBorderIsLevelZeroAndLeftUnwritten) {
    odometry::ParametersTracker parameters;
    parameters.opticalFlowWindow = 5;
    parameters.opticalFlowLevels = 2;
    auto factory = ImagePyramid::Factory::build(parameters);
    cv::Mat padded(60, 80, CV_8UC1);
    cv::randu(padded, 0, 256);
    const cv::Mat untouched = padded.clone();
    // The margin is 5 pixels on each side, exactly the window, so the surrounding pixels can serve
    // as the border.
    cv::Mat inner = padded(cv::Rect(5, 5, 70, 50));
    auto pyramid = factory->build(inner);
    expectSameAsOpenCv(pyramid->withDerivatives(), inner, 5, 2);
    // Equal data pointers show that level 0 is the caller's buffer and not a copy.
    EXPECT_EQ(pyramid->levels()[0].data, inner.data);
    // The pooled pyramid that took it, given a plain image next, must not
    // write its border into the earlier caller's buffer (the pool hands its
    // pyramids out in turn, so go round it).
    ImagePyramid *first = pyramid.get();
    pyramid.reset();
    cv::Mat plain(50, 70, CV_8UC1, cv::Scalar(7));
    bool reused = false;
    for (int i = 0; i < 10 && !reused; ++i) {
        // The previous pyramid stays held until the new one is assigned, so each round receives a
        // different one and the loop works its way through the pool to the first.
        pyramid = factory->build(plain);
        reused = pyramid.get() == first;
        expectSameAsOpenCv(pyramid->withDerivatives(), plain, 5, 2);
    }
    EXPECT_TRUE(reused);
    // Compares the whole padded buffer, margin included, since a stray border write would land
    // there.
    EXPECT_EQ(cv::norm(padded, untouched, cv::NORM_INF), 0.0);
}

TEST(ImagePyramid, ASameSizedFrameIsBuiltWithoutAHeapAllocation) {
    ORVANTA_SKIP_UNLESS_COUNTING_ALLOCATIONS();
    odometry::ParametersTracker parameters;
    auto factory = ImagePyramid::Factory::build(parameters);
    cv::Mat first = test::texturedImage(640, 400, 1), second = test::texturedImage(640, 400, 2);
    // Every pyramid the pool made has seen a frame of this size.
    for (int i = 0; i < 10; ++i) factory->build(first);
    // Counting covers the build alone: it stops before the comparison, which allocates matrices of
    // its own.
    allocation_counting::start();
    std::shared_ptr<ImagePyramid> pyramid = factory->build(second);
    EXPECT_EQ(allocation_counting::stop(), 0);
    expectSameAsOpenCv(pyramid->withDerivatives(), second, parameters.opticalFlowWindow, parameters.opticalFlowLevels);
}

// Derivatives are made on first demand: a pooled pyramid that made them for
// one frame must make them again for the next, and the images alone are
// right before anyone asks.
TEST(ImagePyramid, AReusedPyramidMakesTheDerivativesOfItsNewFrame) {
    odometry::ParametersTracker parameters;
    parameters.opticalFlowLevels = 2;
    const int window = parameters.opticalFlowWindow;
    auto factory = ImagePyramid::Factory::build(parameters);
    const cv::Mat first = test::texturedImage(120, 90, 4), second = test::texturedImage(120, 90, 5);
    std::shared_ptr<ImagePyramid> pyramid = factory->build(first);
    expectSameAsOpenCv(pyramid->withDerivatives(), first, window, 2);
    // Kept only to compare addresses; it does not hold the pyramid, which goes back to the pool on
    // the next line.
    ImagePyramid *used = pyramid.get();
    pyramid.reset();
    bool reused = false;
    for (int i = 0; i < 10 && !reused; ++i) {
        pyramid = factory->build(second);
        reused = pyramid.get() == used;
    }
    ASSERT_TRUE(reused);
    std::vector<cv::Mat> reference;
    cv::buildOpticalFlowPyramid(second, reference, cv::Size(window, window), 2, true);
    const std::vector<cv::Mat> &images = pyramid->levels();
    ASSERT_EQ(images.size(), reference.size());
    // Steps by two to compare the images and skip the derivatives, which have not been asked for
    // yet. This has to come before the withDerivatives call below.
    for (std::size_t i = 0; i < images.size(); i += 2) EXPECT_EQ(cv::norm(images[i], reference[i], cv::NORM_INF), 0.0);
    expectSameAsOpenCv(pyramid->withDerivatives(), second, window, 2);
}

TEST(ImagePyramid, ReleasedPyramidIsReusedBeforeThePoolGrows) {
    odometry::ParametersTracker parameters;
    auto factory = ImagePyramid::Factory::build(parameters);
    cv::Mat image = test::texturedImage(64, 48);
    std::vector<std::shared_ptr<ImagePyramid>> held;
    for (int i = 0; i < 5; ++i) held.push_back(factory->build(image));
    // Released from the middle while the other four stay held, so the next build has to find this
    // one rather than take the newest or make another.
    ImagePyramid *released = held[2].get();
    held[2].reset();
    EXPECT_EQ(factory->build(image).get(), released);
}

TEST(ImagePyramid, PoolStopsAtOneHundredHeldPyramids) {
    odometry::ParametersTracker parameters;
    auto factory = ImagePyramid::Factory::build(parameters);
    cv::Mat image = test::texturedImage(32, 24);
    std::vector<std::shared_ptr<ImagePyramid>> held;
    for (int i = 0; i < 100; ++i) held.push_back(factory->build(image));
    // The 101st pyramid is refused while 100 are held; giving one back is enough for the next
    // build to succeed.
    EXPECT_EQ(errorOf([&] { factory->build(image); }),
              "Orvanta error: Allocator `CPU image pyramid` reached max capacity: 100.");
    held.pop_back();
    EXPECT_TRUE(factory->build(image));
}

} // namespace

namespace {

std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &image) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
    // copyTo reallocates its target if size or type differ, so filling the bitmap's own memory
    // relies on createLike having matched both.
    image.copyTo(bitmap->getMat());
    return bitmap;
}

TEST(ImagePyramid, FrameBuildsItsPyramidOnceFromItsBitmap) {
    odometry::ParametersTracker parameters;
    auto factory = ImagePyramid::Factory::build(parameters);
    test::TestFrame frame(64, 48);
    // A failed call must not spoil the frame: the same one builds normally once it has a bitmap.
    EXPECT_EQ(errorOf([&] { frame.buildPyramid(*factory); }),
              "Orvanta error: Cannot build an image pyramid for a frame without an image.");
    cv::Mat image = test::texturedImage(64, 48, 2);
    frame.bitmap = bitmapOf(image);
    frame.buildPyramid(*factory);
    ASSERT_TRUE(frame.pyramid);
    EXPECT_EQ(cv::norm(frame.pyramid->levels()[0], image, cv::NORM_INF), 0.0);
    ImagePyramid *first = frame.pyramid.get();
    // Even with a new bitmap the frame keeps its first pyramid, so both the address and the level
    // 0 pixels must still be those of the earlier image.
    frame.bitmap = bitmapOf(test::texturedImage(64, 48, 3));
    frame.buildPyramid(*factory);
    EXPECT_EQ(frame.pyramid.get(), first);
    EXPECT_EQ(cv::norm(frame.pyramid->levels()[0], image, cv::NORM_INF), 0.0);
}

} // namespace
