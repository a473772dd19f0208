/*
 * Tests the path from a grey image to ORB key points: the scaled image levels, the share of key
 * points for each level, the orientation of a patch, the binary descriptor and the detector that
 * joins them. Synthetic images with fixed seeds make the runs repeatable. Helper functions are
 * compared with values worked out by hand, while detectors are judged by properties of their
 * output such as borders, octaves and counts. The last test runs the OpenCV-based detector through
 * the same key point container.
 */
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/descriptors/opencv_detector.h"
#include "tracker/descriptors/orb_detector.h"
#include "tracker/descriptors/orb_image_pyramid.h"
#include "tracker/descriptors/steered_brief.h"

#include "parameters/parameters.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <numeric>
#include <set>

namespace {

// Random blobs on a grey background: plenty of corners at every scale.
cv::Mat blobImage(int width, int height, unsigned seed) {
    // Mid-grey lets the ellipses be darker or brighter than the ground.
    cv::Mat image(height, width, CV_8UC1, cv::Scalar(128));
    cv::RNG rng(seed);
    for (int i = 0; i < 400; ++i) {
        const cv::Point centre(rng.uniform(0, width), rng.uniform(0, height));
        const cv::Size axes(rng.uniform(3, 30), rng.uniform(3, 30));
        cv::ellipse(image, centre, axes, rng.uniform(0, 180), 0, 360, cv::Scalar(rng.uniform(0, 256)), -1);
    }
    cv::GaussianBlur(image, image, cv::Size(3, 3), 0.8);
    return image;
}

TEST(SlamImagePyramid, LevelSizesFollowTheScaleFactor) {
    odometry::Parameters p;
    auto pyramid = slam::ImagePyramid::build(640, 480, p.slam);
    ASSERT_EQ(pyramid->size(), 8u);
    // Sizes are the full size divided by 1.2 to the power of the level, rounded to nearest: 640 /
    // 1.2 = 533.3 gives 533, and at level 7 the divisor 3.583 gives 178.6 and 133.96, so 179 x
    // 134.
    EXPECT_EQ(pyramid->level(1).size(), cv::Size(533, 400));
    EXPECT_EQ(pyramid->level(7).size(), cv::Size(179, 134));
    EXPECT_EQ(errorOf([&] { pyramid->level(8); }), "invalid vector subscript");

    const cv::Mat image = blobImage(640, 480, 1);
    pyramid->compute(image);
    cv::Mat expected;
    cv::resize(pyramid->level(0), expected, cv::Size(533, 400), 0, 0, cv::INTER_LINEAR);
    // A maximum norm of 0 means that no pixel differs: level 1 is exactly the bilinear reduction
    // of level 0.
    EXPECT_EQ(cv::norm(expected, pyramid->level(1), cv::NORM_INF), 0.0);
    const cv::Mat composite = pyramid->composite();
    // The composite shows level 7 in the top left corner, on top of the larger levels. The bottom
    // right 40 x 40 pixels lie outside level 1, which ends at 533 x 400, so the input still shows
    // there.
    EXPECT_EQ(cv::norm(composite(cv::Rect(0, 0, 179, 134)), pyramid->level(7), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(composite(cv::Rect(600, 440, 40, 40)), image(cv::Rect(600, 440, 40, 40)), cv::NORM_INF), 0.0);

    p.slam.orbLevels = 1;
    auto single = slam::ImagePyramid::build(64, 48, p.slam);
    single->compute(image(cv::Rect(0, 0, 64, 48)));
    EXPECT_EQ(cv::norm(single->composite(), single->level(0), cv::NORM_INF), 0.0);

    p.slam.orbLevels = 0;
    auto none = slam::ImagePyramid::build(64, 48, p.slam);
    // A pyramid of zero levels can be built; it fails once an image has to go into level 0.
    EXPECT_EQ(errorOf([&] { none->compute(image); }), "invalid vector subscript");
}

TEST(OrbDetector, OrientationTableIsTheSymmetricDisc) {
    // Entry v is the half width of the disc of radius 15 at v rows from its centre. Symmetry means
    // that swapping rows and columns gives the same disc: entries 0 to 3 are 15, so row 15 reaches
    // out to 3, and entries 0 to 6 are at least 14, so row 14 reaches out to 6.
    const std::array<int, 17> expected{{15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3, 0}};
    EXPECT_EQ(tracker::orbOrientationTable(), expected);
}

TEST(OrbDetector, IntensityCentroidPointsTowardsTheBrightSide) {
    const std::array<int, 17> table = tracker::orbOrientationTable();
    for (float degrees : {0.0f, 30.0f, 90.0f, 200.0f, 300.0f}) {
        const float radians = degrees * float(CV_PI) / 180.0f;
        cv::Mat image(64, 64, CV_8UC1);
        for (int r = 0; r < 64; ++r)
            for (int c = 0; c < 64; ++c)
                image.at<std::uint8_t>(r, c) = cv::saturate_cast<std::uint8_t>(
                    128.0f + 3.0f * (float(c - 32) * std::cos(radians) + float(r - 32) * std::sin(radians)));
        const float angle = tracker::intensityCentroidAngle(image, 32, 32, table);
        // The remainder wraps the difference into -180..180, so an answer of 359.9 for 0 degrees
        // counts as 0.1 off.
        EXPECT_NEAR(std::remainder(angle - degrees, 360.0f), 0.0f, 1.0f) << degrees;
    }
}

TEST(OrbDetector, LevelQuotasShareTheKeyPointsByArea) {
    odometry::Parameters p;
    slam::OrbDetector detector(640, 480, 500, p);
    const std::vector<int> quotas = detector.levelQuotas();
    ASSERT_EQ(quotas.size(), 8u);
    // Each share is rounded down and the finest level takes what is left. Levels 1 to 7 get 336
    // together, for example 500 x 147852 / 950532 = 77.8 gives 77, which leaves 164 for level 0
    // where its own share would be 161.
    EXPECT_EQ(std::accumulate(quotas.begin(), quotas.end(), 0), 500);
    // Areas 307200, 213200, 147852, 102860, 71379, 49601, 34454, 23986 of 950532.
    EXPECT_EQ(quotas, (std::vector<int>{164, 112, 77, 54, 37, 26, 18, 12}));
}

TEST(OrbDetector, DetectionsStayAwayFromLevelBordersAndCarryTheirLevel) {
    odometry::Parameters p;
    const cv::Mat image = blobImage(640, 480, 2);
    slam::OrbDetector detector(640, 480, 500, p);
    slam::KeyPointsWithDescriptors keyPoints;
    detector.detect(image, keyPoints, nullptr);
    ASSERT_GT(keyPoints.size(), 200u);
    EXPECT_LE(keyPoints.size(), 500u);
    EXPECT_EQ(keyPoints.descriptorLength, 32u);
    // Built only to learn the level sizes; no image is put into it.
    const auto pyramid = slam::ImagePyramid::build(640, 480, p.slam);
    std::set<int> octaves;
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
        // Without a merge radius each detection stays a key point of its own, with one descriptor.
        ASSERT_EQ(keyPoints.descriptorCount[i], 1u);
        const auto view = slam::DescriptorRange::resolve(keyPoints.descriptorRange(i).begin);
        const int octave = view.octave;
        octaves.insert(octave);
        ASSERT_GE(octave, 0);
        ASSERT_LT(octave, 8);
        const float scale = std::pow(1.2f, float(octave));
        const cv::Size level = pyramid->level(std::size_t(octave)).size();
        const auto &k = keyPoints.keyPoint(i);
        // Orientation is stored with the descriptor, and the key point's optional fields stay
        // unset.
        EXPECT_FALSE(k.response.present || k.size.present || k.angle.present);
        // Key points are reported in full-size pixels. Dividing by the level's scale and rounding
        // recovers the pixel of the level where the corner was found.
        const int cx = int(k.x / scale + 0.5f), cy = int(k.y / scale + 0.5f);
        // Pattern offsets go up to 13 in x and y, so a rotated test point can lie 13 x √2 = 18.4
        // pixels away; a margin of 19 keeps it inside the level.
        EXPECT_GE(cx, 19);
        EXPECT_GE(cy, 19);
        EXPECT_LT(cx, level.width - 19);
        EXPECT_LT(cy, level.height - 19);
        EXPECT_GE(view.angle, 0.0f);
        EXPECT_LT(view.angle, 360.0f);
    }
    EXPECT_GE(octaves.size(), 6u);
    EXPECT_EQ(detector.visualize().size(), cv::Size(640, 480));

    // The same image gives the same key points: nothing leaks between calls.
    slam::KeyPointsWithDescriptors again;
    // A different image goes through the same detector and output set first, so leftovers of
    // either would change the bytes compared below.
    detector.detect(blobImage(640, 480, 3), again, nullptr);
    detector.detect(image, again, nullptr);
    EXPECT_EQ(again.descriptorBytes, keyPoints.descriptorBytes);
}

TEST(OrbDetector, MergeRadiusJoinsDetectionsOfOnePoint) {
    odometry::Parameters p;
    const cv::Mat image = blobImage(640, 480, 4);
    slam::KeyPointsWithDescriptors separate, merged;
    // This detector is built before the radius is set, so it gives the unmerged reference.
    slam::OrbDetector(640, 480, 500, p).detect(image, separate, nullptr);
    p.slam.orbSuppressionRadius = 1.0f;
    slam::OrbDetector(640, 480, 500, p).detect(image, merged, nullptr);

    EXPECT_LT(merged.size(), separate.size());
    // Merging drops key points but no descriptors: those of a joined point move to the key point
    // that stays.
    EXPECT_EQ(merged.descriptorInfo.size(), separate.descriptorInfo.size());
    std::size_t multiple = 0;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        if (merged.descriptorCount[i] < 2) continue;
        ++multiple;
        // Later descriptors come from coarser levels, found within the radius.
        const std::uint64_t first = merged.firstDescriptor[i];
        // Strictly rising octaves also mean that two detections of the same level are not joined.
        for (std::uint64_t j = first + 1; j < first + merged.descriptorCount[i]; ++j)
            EXPECT_GT(merged.descriptorInfo[j].octave, merged.descriptorInfo[j - 1].octave);
    }
    // Without this the loop could pass on a result that had merged nothing.
    EXPECT_GT(multiple, 0u);
}

TEST(SteeredBrief, TestOffsetsMoveTowardZeroWhenHalfIsAddedAndTruncated) {
    // Pixels numbered by their row (or column): at angle 0 each bit compares
    // the rows (columns) its two test points land on.
    const tracker::SamplingPattern &pattern = tracker::orbSamplingPattern();
    int differing = 0;
    for (bool byRow : {true, false}) {
        cv::Mat ramp(64, 64, CV_8UC1);
        for (int i = 0; i < 64; ++i) (byRow ? ramp.row(i) : ramp.col(i)).setTo(i);
        std::uint8_t truncated[32], nearest[32];
        // Adding a half and truncating moves negative offsets one pixel towards zero: -3 becomes
        // int(-2.5) = -2, while 2 becomes int(2.5) = 2. Order is kept except for the pair -1 and
        // 0, which become equal, so only such tests change their bit.
        tracker::computeSteeredBrief(ramp, 32, 32, 0, pattern, tracker::OffsetRounding::HALF_UP_TRUNCATED, truncated);
        tracker::computeSteeredBrief(ramp, 32, 32, 0, pattern, tracker::OffsetRounding::NEAREST, nearest);
        for (int k = 0; k < 256; ++k) {
            const tracker::BinaryTest &t = pattern[std::size_t(k)];
            const int first = byRow ? t.firstY : t.firstX, second = byRow ? t.secondY : t.secondX;
            // -1 and 0 both land on offset 0.
            const bool expectTruncated = int(first + 0.5) < int(second + 0.5);
            const bool expectNearest = first < second;
            // Test k is stored in byte k / 8 at bit k % 8, lowest bit first; test 10 is bit 2 of
            // byte 1.
            EXPECT_EQ(bool(truncated[k / 8] >> (k % 8) & 1), expectTruncated) << k;
            EXPECT_EQ(bool(nearest[k / 8] >> (k % 8) & 1), expectNearest) << k;
            differing += expectTruncated != expectNearest;
        }
    }
    // Makes sure the pattern has a pair that tells the two roundings apart.
    EXPECT_GT(differing, 0);
}

TEST(OpenCvDetector, OrbAndSiftKeyPoints) {
    const cv::Mat image = blobImage(320, 240, 5);
    odometry::Parameters p;
    p.slam.descriptorType = 1;
    slam::KeyPointsWithDescriptors keyPoints;
    slam::OpenCVDetector orb(300, 0.0f, p);
    orb.detect(image, keyPoints, nullptr);
    ASSERT_GT(keyPoints.size(), 50u);
    EXPECT_EQ(keyPoints.descriptorLength, 32u);
    std::set<int> octaves;
    for (const auto &info : keyPoints.descriptorInfo) octaves.insert(info.octave);
    EXPECT_GT(octaves.size(), 1u);
    EXPECT_TRUE(keyPoints.keyPoint(0).response.present && keyPoints.keyPoint(0).angle.present);
    // Here the angle is stored twice, on the key point and with its descriptor.
    EXPECT_FLOAT_EQ(keyPoints.descriptorInfo[0].angle, keyPoints.keyPoint(0).angle.value);

    // A minimum response equal to a key point's response keeps it.
    std::vector<float> responses;
    for (const auto &k : keyPoints.keyPoints) responses.push_back(k.response.value);
    std::sort(responses.begin(), responses.end());
    // An element of the list rather than an average, so at least one key point has exactly this
    // response and the inclusive comparison is put to the test.
    const float median = responses[responses.size() / 2];
    slam::KeyPointsWithDescriptors strong;
    slam::OpenCVDetector(300, median, p).detect(image, strong, nullptr);
    EXPECT_EQ(strong.size(),
              std::size_t(std::count_if(responses.begin(), responses.end(), [&](float r) { return r >= median; })));
    EXPECT_EQ(errorOf([&] { orb.visualize(); }), "Orvanta error: x:107");

    p.slam.descriptorType = 2;
    slam::OpenCVDetector(300, 0.0f, p).detect(image, keyPoints, nullptr);
    ASSERT_GT(keyPoints.size(), 10u);
    // SIFT describes a point with 128 floats of 4 bytes, and the length counts bytes.
    EXPECT_EQ(keyPoints.descriptorLength, 512u);
    // For SIFT the descriptor info stays at octave 0 and angle 0.
    EXPECT_EQ(keyPoints.descriptorInfo[0].octave, 0);
    EXPECT_EQ(keyPoints.descriptorInfo[0].angle, 0.0f);

    p.slam.descriptorType = 0;
    // An unsupported type is refused by the constructor, before any image is seen.
    EXPECT_EQ(errorOf([&] { slam::OpenCVDetector(300, 0.0f, p); }), "Orvanta error: x:56");
}

} // namespace
