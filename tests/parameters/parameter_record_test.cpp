/*
 * Checks the values a parameter record holds before any configuration is applied, and that records
 * copy and compare by value, including their nested blocks and lists.
 */
#include "parameters/parameters.h"

#include <gtest/gtest.h>

namespace {

TEST(ParameterRecord, DefaultsOfTheHeaderAndSampleFieldsOfEachBlock) {
    const odometry::Parameters p{};
    EXPECT_EQ(p.logLevel, 1);
    EXPECT_EQ(p.imuToOutput, odometry::Parameters::IDENTITY4);
    EXPECT_EQ(p.imuToMagnetometer, odometry::Parameters::IDENTITY3);
    EXPECT_TRUE(p.lidars.empty());
    // The default is a list holding the name `none`, not an empty list, and the two compare as
    // different.
    EXPECT_EQ(p.core.parameterSets, std::vector<std::string>{"none"});
    EXPECT_EQ(p.core.visualUpdateTrackScoring, odometry::ParametersCore::VisualUpdateTrackScoring::PIXEL_MOTION);
    EXPECT_EQ(p.core.cameraTrailLength, 20);
    EXPECT_EQ(p.tracker.featureDetector, "FAST");
    EXPECT_EQ(p.tracker.frameTargetWidths, std::vector<std::int32_t>{-1});
    EXPECT_EQ(p.tracker.trackerMaskRectangles, std::vector<double>{0.0});
    EXPECT_EQ(p.slam.aprilTagFamily, "tagStandard41h12");
    EXPECT_EQ(p.slam.slamVioUpdateMode, odometry::ParametersSlam::SlamVioUpdateMode::MAP_POINTS);
    EXPECT_EQ(p.slam.calibrationValidationMode, 1);
    EXPECT_EQ(p.slam.bundleAdjustmentCameras, std::vector<std::int32_t>{0});
}

TEST(ParameterRecord, CopiesAreDeepAndCompareFieldByField) {
    odometry::Parameters a;
    a.lidars.push_back({2, odometry::Parameters::IDENTITY4});
    a.tracker.frameTargetWidths = {640, 480};
    odometry::Parameters b = a;
    EXPECT_EQ(a, b);
    // Only the copy grows, so the original must still have two widths; shared storage would show 3
    // here.
    b.tracker.frameTargetWidths.push_back(1);
    EXPECT_EQ(a.tracker.frameTargetWidths.size(), 2u);
    EXPECT_NE(a, b);
    b = a;
    EXPECT_EQ(a, b);
    // One changed field makes its own block and the whole record unequal, while the other blocks
    // still compare equal.
    b.slam.maxKeyFrames += 1;
    EXPECT_NE(a.slam, b.slam);
    EXPECT_EQ(a.core, b.core);
    const odometry::Parameters &same = b; // through a reference, as a self-assignment happens in practice
    b = same; // self-assignment keeps the record
    EXPECT_NE(a, b);
}

} // namespace
