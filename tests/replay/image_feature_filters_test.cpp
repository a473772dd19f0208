/*
 * Checks two filters over decoded images: one moves the brightness and spread of an image towards
 * those of a reference, taken from the time before or from the other camera, and one adds ORB key
 * points to the frame entries. Images are generated in the tests, wrapped in samples and pulled
 * through the filter from a scripted input; results are judged by statistics and positions, not by
 * stored pictures. Both filters find an image by its camera number, so a sample lacking an image
 * that is asked for ends in an exception, while a null image under its number is let through by
 * the matching.
 */
#include "parameters/parameters.h"
#include "replay/filters/image_feature_filters.h"
#include "scripted_input.h"
#include "support/exception_message.h"
#include "support/synthetic_images.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

using odometry::InputSample;
using odometry::IntensityMatching;

constexpr std::int32_t BGR = static_cast<std::int32_t>(orvanta::ColorFormat::BGR);
constexpr std::int32_t GRAY = static_cast<std::int32_t>(orvanta::ColorFormat::GRAY);

// The bitmap gets its own copy of the pixels. OpenCV's copyTo writes into the memory already there
// when size and type agree, so createLike has to give a bitmap of the same shape.
std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &image) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
    image.copyTo(bitmap->getMat());
    return bitmap;
}

// A frames sample with one frame entry per image, image i for camera i.
InputSample framesWith(const std::vector<cv::Mat> &images, std::int32_t colorFormat = BGR) {
    InputSample s;
    s.frames = std::vector<InputSample::Frame>(images.size());
    s.images.emplace();
    // An empty matrix gives a null image under its camera number, the way an ended video looks.
    // The colour format is BGR even for one-channel images unless the caller says otherwise, so a
    // test can see whether a filter rewrote it.
    for (std::size_t i = 0; i < images.size(); ++i) {
        (*s.frames)[i].colorFormat = colorFormat;
        (*s.images)[static_cast<int>(i)] = images[i].empty() ? nullptr : bitmapOf(images[i]);
    }
    return s;
}

// Grey ramp whose mean and standard deviation follow from `offset` and `gain`.
cv::Mat ramp(double offset, double gain, int type = CV_8UC1) {
    // Brightness changes along x and is constant along y. For example, an offset of 40 and a gain
    // of 1 give 40 to 103 over the 64 columns, with a mean of 71.5 and a deviation of about 18.5.
    // Values beyond 255 would be clipped and spoil these figures; the ramps used here stay below.
    cv::Mat image(40, 64, CV_8UC1);
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x)
            image.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(offset + gain * x);
    }
    if (type == CV_8UC3) cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
    return image;
}

// Takes the first channel alone, so it describes the whole image only if that is grey.
void meanAndDeviation(const cv::Mat &image, double &mean, double &deviation) {
    cv::Scalar m, d;
    cv::meanStdDev(image, m, d);
    mean = m[0];
    deviation = d[0];
}

// The image must exist and not be null; a missing camera number throws from the lookup.
const cv::Mat &imageOf(const InputSample &s, int camera) { return s.images->at(camera)->getMat(); }

TEST(MatchIntensities, TemporalModeKeepsTheFirstImageAndPullsLaterOnesTowardsThePreviousOne) {
    // One image in colour and one already grey, so both ways into the grey conversion are used.
    const cv::Mat first = ramp(40, 1.0, CV_8UC3);
    const cv::Mat bright = ramp(120, 2.0);
    for (double weight : {1.0, 0.5}) {
        auto stage = odometry::createFilterMatchIntensities(
            std::make_shared<test::ScriptedInput>(std::vector<InputSample>{framesWith({first}), framesWith({bright})}),
            IntensityMatching::TEMPORAL, weight);
        const auto out = test::drain(*stage);
        ASSERT_EQ(out.size(), 2u);
        cv::Mat firstGray;
        cv::cvtColor(first, firstGray, cv::COLOR_BGR2GRAY);
        // The tolerance of zero shows that the first image is converted but not rescaled, there
        // being no reference yet.
        EXPECT_EQ(cv::norm(imageOf(out[0], 0), firstGray, cv::NORM_INF), 0.0) << "the first image is only made grey";
        for (const InputSample &s : out) EXPECT_EQ((*s.frames)[0].colorFormat, GRAY);

        double referenceMean, referenceDeviation, brightMean, brightDeviation, mean, deviation;
        meanAndDeviation(firstGray, referenceMean, referenceDeviation);
        meanAndDeviation(bright, brightMean, brightDeviation);
        meanAndDeviation(imageOf(out[1], 0), mean, deviation);
        // The spread moves by the weight; the mean of the rescaled image moves
        // by the weight towards the reference's.
        const double scale = (brightDeviation + weight * (referenceDeviation - brightDeviation)) / brightDeviation;
        EXPECT_NEAR(deviation, brightDeviation * scale, 0.6) << weight;
        // With weight 0.5 the deviation goes halfway from about 36.9 to 18.5, which makes the
        // scale 0.75, and the mean becomes 0.5 * 183 * 0.75 + 0.5 * 71.5, about 104.4. With weight
        // 1 both take the reference's values. The tolerance of 0.6 leaves room for rounding to
        // whole grey levels.
        EXPECT_NEAR(mean, (1 - weight) * brightMean * scale + weight * referenceMean, 0.6) << weight;
    }
}

TEST(MatchIntensities, TheReferenceIsThePreviousMatchedImage) {
    // With weight 1 every image takes the first one's statistics, so the
    // reference never drifts.
    auto stage = odometry::createFilterMatchIntensities(
        std::make_shared<test::ScriptedInput>(std::vector<InputSample>{
            framesWith({ramp(40, 1.0)}), framesWith({ramp(100, 2.0)}), framesWith({ramp(10, 3.0)})}),
        IntensityMatching::TEMPORAL, 1.0);
    const auto out = test::drain(*stage);
    ASSERT_EQ(out.size(), 3u);
    double m0, d0, m2, d2;
    meanAndDeviation(imageOf(out[0], 0), m0, d0);
    meanAndDeviation(imageOf(out[2], 0), m2, d2);
    // Before matching the three means are 71.5, 163 and 104.5. Had the second image served as
    // reference as it came in, the third would end up near 163; a mean near 71.5 shows that the
    // matched one was used.
    EXPECT_NEAR(m2, m0, 0.6);
    EXPECT_NEAR(d2, d0, 0.6);
}

TEST(MatchIntensities, StereoModeMatchesTheSecondImageToTheFirstOnlyForPairs) {
    // The weight of 0 would leave the later images as they are in temporal mode. Here the second
    // camera still takes the first one's statistics in full, so stereo mode does not depend on the
    // weight.
    auto stage = odometry::createFilterMatchIntensities(
        std::make_shared<test::ScriptedInput>(std::vector<InputSample>{
            framesWith({ramp(40, 1.0, CV_8UC3), ramp(120, 2.0)}), framesWith({ramp(120, 2.0)})}),
        IntensityMatching::STEREO, 0.0);
    const auto out = test::drain(*stage);
    ASSERT_EQ(out.size(), 2u);
    double m0, d0, m1, d1;
    meanAndDeviation(imageOf(out[0], 0), m0, d0);
    meanAndDeviation(imageOf(out[0], 1), m1, d1);
    EXPECT_NEAR(m1, m0, 0.6);
    EXPECT_NEAR(d1, d0, 0.6);
    EXPECT_EQ((*out[0].frames)[0].colorFormat, GRAY);
    // Both entries become grey together, although camera 1's image had a single channel from the
    // start.
    EXPECT_EQ((*out[0].frames)[1].colorFormat, GRAY);
    // One image: nothing happens.
    EXPECT_EQ(cv::norm(imageOf(out[1], 0), ramp(120, 2.0), cv::NORM_INF), 0.0);
    // The entry keeps the BGR it was given, even though the image has one channel: a sample
    // without a pair is not touched at all.
    EXPECT_EQ((*out[1].frames)[0].colorFormat, BGR);
}

TEST(MatchIntensities, SamplesWithoutImagesOrWithAnEndedVideoPass) {
    InputSample imu;
    imu.accelerometer = InputSample::Vector3{0, 0, 9.81};
    // Camera 0 is present in the map but has no image, which must pass, unlike the missing key in
    // the next test.
    InputSample ended = framesWith({cv::Mat()});
    auto stage = odometry::createFilterMatchIntensities(
        std::make_shared<test::ScriptedInput>(std::vector<InputSample>{imu, ended}), IntensityMatching::TEMPORAL, 1.0);
    const auto out = test::drain(*stage);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].accelerometer.has_value());
    EXPECT_FALSE(out[1].images->at(0));
}

TEST(MatchIntensities, AMissingCameraZeroIsAnOutOfRangeError) {
    InputSample s = framesWith({ramp(40, 1.0)});
    // The map itself stays, so the sample counts as having images, but the lookup of camera 0
    // finds no key and throws.
    s.images->clear();
    (*s.images)[1] = bitmapOf(ramp(40, 1.0));
    auto stage = odometry::createFilterMatchIntensities(
        std::make_shared<test::ScriptedInput>(std::vector<InputSample>{s}), IntensityMatching::TEMPORAL, 1.0);
    InputSample out;
    EXPECT_EQ(messageOf<std::out_of_range>([&] { stage->next(out); }), "invalid map<K, T> key");
}

// The number of blobs grows with the area, one for 300 pixels, so 320 by 240 gets 256 of them and
// images of different sizes are about equally rich in detail.
cv::Mat texture(int width, int height, unsigned seed) {
    cv::Mat image = test::renderBlobs(width, height, test::randomBlobs(width, height, width * height / 300, seed));
    cv::Mat out;
    image.convertTo(out, CV_8UC1);
    return out;
}

TEST(OrbDetector, EveryImageGetsKeyPointsInsideItWithDescriptors) {
    const odometry::Parameters parameters;
    // The second camera is larger than the first, for which the detector is
    // made.
    cv::Mat color;
    cv::cvtColor(texture(320, 240, 1), color, cv::COLOR_GRAY2BGR);
    const cv::Mat large = texture(480, 360, 2);
    // The 16-bit type is the one thing that sets this image apart: framesWith gives its entry the
    // same colour format as the others and no depth flag.
    cv::Mat depth(240, 320, CV_16UC1, cv::Scalar(1000));
    InputSample s = framesWith({color, large, depth});
    auto stage = odometry::createFilterOrbDetector(std::make_shared<test::ScriptedInput>(std::vector<InputSample>{s}),
                                                   parameters);
    const auto out = test::drain(*stage);
    ASSERT_EQ(out.size(), 1u);
    const auto &frames = *out[0].frames;
    const int widths[] = {320, 480}, heights[] = {240, 360};
    for (int i = 0; i < 2; ++i) {
        const auto &features = frames[static_cast<std::size_t>(i)].orbFeatures;
        EXPECT_GT(features.size(), 50u) << i;
        // The configured count is not taken as a strict limit; up to twice as many key points are
        // accepted.
        EXPECT_LE(features.size(), 2 * std::size_t(parameters.slam.descriptorFeatureCount)) << i;
        bool anyDescriptorBits = false;
        for (const auto &f : features) {
            // Each camera is held to its own size. Bounds or buffers left over from the smaller
            // first image would show up at the second.
            EXPECT_TRUE(f.x >= 0 && f.x < widths[i] && f.y >= 0 && f.y < heights[i]) << i << ": " << f.x << ", " << f.y;
            // A descriptor that was never computed would be all zero, so a single set bit anywhere
            // in the image's features is enough.
            for (std::uint8_t b : f.descriptor) anyDescriptorBits |= b != 0;
        }
        EXPECT_TRUE(anyDescriptorBits) << i;
    }
    EXPECT_TRUE(frames[2].orbFeatures.empty()) << "depth images carry no ORB features";
}

TEST(OrbDetector, KeyPointsFollowTheImage) {
    // The same texture shifted by 8 pixels gives key points shifted by 8.
    const odometry::Parameters parameters;
    const auto blobs = test::randomBlobs(320, 240, 250, 3);
    cv::Mat a, b;
    test::renderBlobs(320, 240, blobs).convertTo(a, CV_8UC1);
    // The same blobs are drawn 8 pixels further along x, so the true displacement is known
    // exactly.
    test::renderBlobs(320, 240, blobs, 8.0, 0.0).convertTo(b, CV_8UC1);
    auto stage = odometry::createFilterOrbDetector(
        std::make_shared<test::ScriptedInput>(std::vector<InputSample>{framesWith({a}), framesWith({b})}), parameters);
    const auto out = test::drain(*stage);
    ASSERT_EQ(out.size(), 2u);
    const auto &first = (*out[0].frames)[0].orbFeatures;
    const auto &second = (*out[1].frames)[0].orbFeatures;
    ASSERT_FALSE(first.empty());
    int matched = 0;
    for (const auto &f : first) {
        for (const auto &g : second) {
            // A point counts as found again if it lies within one pixel of its shifted place in
            // both directions. The break counts each point of the first image once at most.
            if (std::abs(g.x - f.x - 8.0f) < 1.0f && std::abs(g.y - f.y) < 1.0f) {
                ++matched;
                break;
            }
        }
    }
    // Half is enough, because points near the edge leave or enter the picture with the shift and
    // the detector need not pick the same set twice.
    EXPECT_GT(matched, int(first.size()) / 2);
}

TEST(OrbDetector, AFrameWithoutAnImageEntryIsAnOutOfRangeError) {
    InputSample s = framesWith({texture(64, 48, 4)});
    // Adds an entry for camera 1 while the map holds camera 0 alone; the detector goes by the
    // entries and fails at the lookup.
    s.frames->push_back({});
    auto stage = odometry::createFilterOrbDetector(std::make_shared<test::ScriptedInput>(std::vector<InputSample>{s}),
                                                   odometry::Parameters());
    InputSample out;
    EXPECT_EQ(messageOf<std::out_of_range>([&] { stage->next(out); }), "invalid map<K, T> key");
}

} // namespace
