/*
 * Runs FrameCopier on random bitmaps and compares its grey and colour copies with what OpenCV's
 * own conversions give for the same pixels. The helpers patterned() and same() make the input and
 * compare size, type and content exactly. The last tests turn to the pools behind the copies: a
 * copy belongs to its holder until the last shared pointer goes, after which its memory can be
 * handed out again, and the number of copies held at once is limited.
 */
#include "api/inputs/frame_copier.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

namespace {

using orvanta::ColorFormat;

// A bitmap over a matrix of the given type with a pixel pattern that differs
// per channel.
std::unique_ptr<util::Bitmap> patterned(int width, int height, int type) {
    // The upper bound of randu is exclusive, so the top value 255 or 65535 does not occur. The
    // range follows the depth of one channel, whatever the number of channels, so that 16-bit
    // input also has values that would not survive a cut to 8 bits.
    cv::Mat matrix(height, width, type);
    cv::randu(matrix, cv::Scalar::all(0), cv::Scalar::all(CV_MAT_DEPTH(type) == CV_16U ? 65535 : 255));
    auto bitmap = util::Bitmap::createLike(matrix);
    matrix.copyTo(bitmap->getMat());
    return bitmap;
}

// Size and type are compared first because cv::norm throws on matrices that do not match. A
// largest difference of 0 then means that all channel values are equal.
bool same(const cv::Mat &a, const cv::Mat &b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(FrameCopier, GrayInputGivesGrayRgbAndAnIdenticalGrayCopy) {
    api::FrameCopier copier;
    auto gray = patterned(64, 48, CV_8UC1);
    auto color = copier.copyAsColorFrame(*gray, ColorFormat::GRAY);
    ASSERT_EQ(color->getChannelCount(), 3);
    std::vector<cv::Mat> planes;
    cv::split(color->getMat(), planes);
    // Grey becomes colour by repeating the value, so a pixel of 90 has to come out as (90, 90,
    // 90).
    for (const cv::Mat &plane : planes) EXPECT_TRUE(same(plane, gray->getMat()));
    EXPECT_TRUE(same(copier.copyAsGrayFrame(*gray)->getMat(), gray->getMat()));
}

TEST(FrameCopier, ColorOrderAndGrayWeights) {
    api::FrameCopier copier;
    auto bgr = patterned(32, 24, CV_8UC3);
    cv::Mat expectedRgb;
    cv::cvtColor(bgr->getMat(), expectedRgb, cv::COLOR_BGR2RGB);
    EXPECT_TRUE(same(copier.copyAsColorFrame(*bgr, ColorFormat::BGR)->getMat(), expectedRgb));
    // Without a BGR format the pixels are taken as they are.
    EXPECT_TRUE(same(copier.copyAsColorFrame(*bgr, ColorFormat::RGB)->getMat(), bgr->getMat()));
    cv::Mat expectedGray;
    // copyAsGrayFrame takes no colour format and weighs the first channel as red. A pixel of (100,
    // 0, 0) gives about 30 with the red weight 0.299, where the blue weight 0.114 would give about
    // 11, so a swapped order shows up here.
    cv::cvtColor(bgr->getMat(), expectedGray, cv::COLOR_RGB2GRAY);
    EXPECT_TRUE(same(copier.copyAsGrayFrame(*bgr)->getMat(), expectedGray));

    auto rgba = patterned(32, 24, CV_8UC4);
    // RGBA input keeps its four channels, whereas BGRA input below is reordered and loses its
    // alpha.
    EXPECT_TRUE(same(copier.copyAsColorFrame(*rgba, ColorFormat::RGBA)->getMat(), rgba->getMat()));
    cv::Mat bgraAsRgb;
    cv::cvtColor(rgba->getMat(), bgraAsRgb, cv::COLOR_BGRA2RGB);
    EXPECT_TRUE(same(copier.copyAsColorFrame(*rgba, ColorFormat::BGRA)->getMat(), bgraAsRgb));
    cv::Mat rgbaGray;
    cv::cvtColor(rgba->getMat(), rgbaGray, cv::COLOR_RGBA2GRAY);
    EXPECT_TRUE(same(copier.copyAsGrayFrame(*rgba)->getMat(), rgbaGray));
}

// 16-bit grey must not be narrowed to 8 bits, and a second channel must not be mixed into the
// result.
TEST(FrameCopier, SingleChannelKeepsItsDepthAndTwoChannelsGiveTheFirst) {
    api::FrameCopier copier;
    auto gray16 = patterned(20, 10, CV_16UC1);
    EXPECT_TRUE(same(copier.copyAsGrayFrame(*gray16)->getMat(), gray16->getMat()));
    auto twoChannel = patterned(20, 10, CV_8UC2);
    cv::Mat first;
    cv::extractChannel(twoChannel->getMat(), first, 0);
    EXPECT_TRUE(same(copier.copyAsGrayFrame(*twoChannel)->getMat(), first));
}

TEST(FrameCopier, LaterImagesOfAnotherSizeKeepTheirSize) {
    api::FrameCopier copier;
    auto small = patterned(16, 8, CV_8UC1);
    auto large = patterned(40, 30, CV_8UC3);
    // The small images go first, so a copier that kept the size of its first copy would return the
    // wrong size for the large one.
    copier.copyAsGrayFrame(*small);
    copier.copyAsColorFrame(*small, ColorFormat::GRAY);
    auto gray = copier.copyAsGrayFrame(*large);
    auto color = copier.copyAsColorFrame(*large, ColorFormat::RGB);
    EXPECT_EQ(gray->getWidth(), 40);
    EXPECT_EQ(gray->getHeight(), 30);
    EXPECT_EQ(color->getWidth(), 40);
    EXPECT_TRUE(same(color->getMat(), large->getMat()));
}

TEST(FrameCopier, CopiesAreReusedOnceReleased) {
    api::FrameCopier copier;
    auto gray = patterned(16, 8, CV_8UC1);
    // The shared pointer is a temporary that dies at the end of this statement, which releases the
    // copy. Only its address is kept, for comparison and not for access.
    const util::Bitmap *first = copier.copyAsGrayFrame(*gray).get();
    // The released copy returns to the pool and the pool hands it out again.
    std::vector<std::shared_ptr<util::Bitmap>> held;
    bool reused = false;
    // Holding on to the copies makes the pool go on to other entries, so the test does not depend
    // on the order in which released ones come back.
    for (int i = 0; i < 5; ++i) {
        held.push_back(copier.copyAsGrayFrame(*gray));
        reused = reused || held.back().get() == first;
    }
    EXPECT_TRUE(reused);
}

TEST(FrameCopier, UnsupportedChannelCountsAndExhaustedPools) {
    api::FrameCopier copier;
    auto five = util::Bitmap::createLike(cv::Mat(4, 4, CV_8UC(5)));
    EXPECT_EQ(errorOf([&] { copier.copyAsGrayFrame(*five); }), "Orvanta error: unsuppored number of channels 5");
    EXPECT_EQ(errorOf([&] { copier.copyAsColorFrame(*five, ColorFormat::NONE); }),
              "Orvanta error: unsuppored number of channels 5");

    auto gray = patterned(4, 4, CV_8UC1);
    std::vector<std::shared_ptr<util::Bitmap>> held;
    // The limit counts copies that are held at the same time. These 100 fill the grey pool
    // exactly, which also shows that the refused five-channel copy took no place in it; the next
    // request is the one that fails.
    for (int i = 0; i < 100; ++i) held.push_back(copier.copyAsGrayFrame(*gray));
    EXPECT_EQ(errorOf([&] { copier.copyAsGrayFrame(*gray); }),
              "Orvanta error: Allocator `API copy as gray frame` reached max capacity: 100.");
}

} // namespace
