/*
 * Checks a colour list that stores either RGB or gray entries, and a frame rate estimator that
 * takes the median of recent frame intervals. The colour tests add entries and read them back both
 * as bytes and as floats. The estimator tests feed timestamps in seconds, and the rate is one
 * divided by the median interval.
 */
#include "util/image/colors.h"
#include "util/timing/fps_estimator.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace {

TEST(Colors, RgbFloatConversionTruncatesAndClamps) {
    util::Colors colors;
    colors.addRgbFloat(-0.5f, 0.5f, 2.0f);
    // NAN becomes 0, since it fails ordinary range comparisons and needs a defined result. 0.999 *
    // 255 is 254.745, which truncates to 254.
    colors.addRgbFloat(NAN, 1.0f, 0.999f);
    std::array<std::uint8_t, 3> rgb{};
    colors.getRgb(0, rgb);
    EXPECT_EQ(rgb, (std::array<std::uint8_t, 3>{0, 127, 255}));
    colors.getRgb(1, rgb);
    EXPECT_EQ(rgb, (std::array<std::uint8_t, 3>{0, 255, 254}));
    EXPECT_EQ(colors.size(), 2u);
    // The float getter reads the stored byte, so 0.5 comes back as 127 / 255 and not as 0.5.
    EXPECT_EQ(colors.getRgbFloat(0), Eigen::Vector3f(0, 127 / 255.0f, 1));
}

TEST(Colors, GrayReadsAsRgb) {
    util::Colors colors;
    colors.addGray(10);
    colors.addGray(200);
    EXPECT_EQ(colors.size(), 2u);
    std::array<std::uint8_t, 3> rgb{};
    colors.getRgb(1, rgb);
    EXPECT_EQ(rgb, (std::array<std::uint8_t, 3>{200, 200, 200}));
    EXPECT_EQ(colors.getRgbFloat(0), Eigen::Vector3f::Constant(10 / 255.0f));
    EXPECT_EQ(messageOf<std::out_of_range>([&] { colors.getRgb(2, rgb); }), "invalid vector subscript");
    EXPECT_EQ(messageOf<std::out_of_range>([&] { colors.getRgbFloat(5); }), "invalid vector subscript");
}

TEST(Colors, ClearedListChoosesItsKindAnew) {
    util::Colors colors;
    EXPECT_TRUE(colors.empty());
    std::array<std::uint8_t, 3> rgb{{1, 2, 3}};
    colors.getRgb(0, rgb); // no kind yet: nothing written
    EXPECT_EQ(rgb, (std::array<std::uint8_t, 3>{1, 2, 3}));
    EXPECT_EQ(colors.getRgbFloat(0), Eigen::Vector3f::Zero());
    colors.addRgb(1, 2, 3);
    EXPECT_FALSE(colors.empty());
    colors.clear();
    EXPECT_TRUE(colors.empty());
    EXPECT_EQ(colors.size(), 0u);
    // The list held RGB before clear(), so a gray entry is accepted only if clearing also forgets
    // the kind.
    colors.addGray(9);
    EXPECT_EQ(colors.size(), 1u);
    colors.getRgb(0, rgb);
    EXPECT_EQ(rgb, (std::array<std::uint8_t, 3>{9, 9, 9}));
}

// The nominal rate is returned until two intervals are recorded. The default window of 10 is
// longer than the timestamp lists below, so no interval drops out there.
double fpsAfter(std::initializer_list<double> times, double nominal = 30, std::uint64_t n = 10) {
    auto estimator = util::FpsEstimator::create(nominal, n);
    for (double t : times) estimator->addFrame(t);
    return estimator->getFps();
}

TEST(FpsEstimator, MedianOfRecentIntervals) {
    const struct {
        const char *name;
        std::initializer_list<double> times;
        double expected;
    } cases[] = {
        {"nothing yet", {}, 30},
        {"one interval", {0.0, 0.1}, 30},
        {"two intervals", {0.0, 0.1, 0.2}, 10},
        {"repeated timestamp adds nothing", {0.0, 0.1, 0.1, 0.15}, 1 / 0.1},
        {"earlier timestamp becomes the previous one", {0.0, 0.1, 0.05, 0.1, 0.2}, 1 / 0.1},
        {"upper median of four", {0.0, 0.1, 0.3, 0.6, 1.0}, 1 / 0.3},
        {"one dropped frame does not move it", {0.0, 0.1, 0.2, 0.4, 0.5}, 10},
    };
    for (const auto &c : cases) EXPECT_NEAR(fpsAfter(c.times), c.expected, 1e-9) << c.name;
    // "repeated timestamp" records 0.1 and 0.05: the upper median of two is 0.1.
}

TEST(FpsEstimator, OnlyTheLastNIntervalsCount) {
    auto estimator = util::FpsEstimator::create(30, 10);
    // Steps of 1, 0.5 and 0.25 are exact in binary, so the intervals carry no rounding error.
    double t = 0;
    estimator->addFrame(t);
    for (int i = 0; i < 20; ++i) estimator->addFrame(t += 1.0); // slow start, forgotten later
    for (int i = 0; i < 5; ++i) estimator->addFrame(t += 0.5);
    for (int i = 0; i < 5; ++i) estimator->addFrame(t += 0.25);
    // Last ten intervals: five of 0.5 and five of 0.25; the sixth smallest is 0.5.
    EXPECT_DOUBLE_EQ(estimator->getFps(), 2.0);
    // Asking again gives the same answer: taking the median must not disturb the order in which
    // intervals leave the window.
    EXPECT_DOUBLE_EQ(estimator->getFps(), 2.0);
    estimator->addFrame(t += 0.25); // one more short interval pushes a long one out
    // The window now holds four intervals of 0.5 and six of 0.25, so the sixth smallest is 0.25.
    EXPECT_DOUBLE_EQ(estimator->getFps(), 4.0);
}

TEST(FpsEstimator, RefusesEmptyWindow) {
    EXPECT_EQ(errorOf([] { util::FpsEstimator::create(30, 0); }), "Orvanta error: x:14");
}

} // namespace
