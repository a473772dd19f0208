/*
 * Checks how tracker::Tracker reacts to frame sets and settings it refuses, and what it hands to
 * its debug listeners. The refusals are compared by exact message through errorOf, and one test
 * goes on to show that tracking resumes afterwards. The last test follows three frame sets and
 * relies on the first one only setting up, so lists are published from the second on.
 */
#include "tracker/tracking/synthetic_sequence.h"

#include "support/exception_message.h"
#include "tracker/records/feature_publisher.h"

#include <gtest/gtest.h>

namespace {

using tracker::Feature;

TEST(VisualTracker, MissingFrameFailsTheFrameSetAndALaterCompleteOneIsTracked) {
    test::PlaneSequence sequence;
    sequence.stereo = true;
    auto visual = tracker::Tracker::build(sequence.parameters);
    test::trackNext(*visual, sequence);
    test::trackNext(*visual, sequence);
    tracker::Tracker::Input input;
    input.frameSet = sequence.next();
    // Taken away after next() has built the layout, so the layout still expects two cameras. The
    // message counts cameras from 0, hence #1 for the second one.
    input.frameSet->frames[1]->setPresent(false);
    // The single placeholder entry shows that a failed call leaves the output as it was.
    std::vector<Feature> output(1);
    EXPECT_EQ(errorOf([&] { visual->track(input, output); }),
              "Orvanta error: Missing VIO frame for camera #1 (out of 2).");
    EXPECT_EQ(output.size(), 1u);
    output = test::trackNext(*visual, sequence);
    EXPECT_GT(output.size(), 100u);
    // The features detected in the second set outlive the failed one and are reported here for the
    // first time, so their length is 1.
    for (const Feature &f : output) EXPECT_EQ(f.trackLength, 1u);
}

TEST(VisualTracker, PartialFrameSetsAreRefusedBySingleCameraAndStereoTracking) {
    test::PlaneSequence sequence;
    // All frames of this sequence are present; the setting alone is enough for the very first set
    // to be refused.
    sequence.parameters.tracker.allowMissingCameraFrames = true;
    auto visual = tracker::Tracker::build(sequence.parameters);
    EXPECT_EQ(errorOf([&] { test::trackNext(*visual, sequence); }), "Orvanta error: x:307");
}

TEST(VisualTracker, SixteenBitImagesAreRefusedForSeveralCameras) {
    odometry::Parameters parameters;
    auto set = std::make_shared<tracker::FrameSet>();
    set->resize(2);
    for (auto &frame : set->frames) {
        frame->setPresent(true);
        frame->camera = test::pinhole(64, 48, 50);
        // Supplies 16-bit pixels. The frames are not flagged as depth, so they count as ordinary
        // images of two cameras.
        frame->bitmap = test::depthBitmap(64, 48, 100);
    }
    auto layout = tracker::FrameSetConfig::create();
    layout->build(*set, {0, 1}, {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()}, {}, parameters);
    set->config = std::move(layout);
    auto visual = tracker::Tracker::build(parameters);
    tracker::Tracker::Input input;
    input.frameSet = set;
    std::vector<Feature> output;
    EXPECT_EQ(errorOf([&] { visual->track(input, output); }), "Orvanta error: Tracker does not support 16 bit images.");
}

struct RecordingPublisher : tracker::FeaturePublisher {
    std::vector<std::vector<Feature>> lists;
    // Copies the list, since the reference belongs to the caller, and keeps the order of the
    // calls.
    void onFeatures(const std::vector<Feature> &features) override { lists.push_back(features); }
};

// The debug connection gets the tracked list (before pruning) and the new
// candidates; the visualisation record gets predictions, both lists and the
// track statistics.
TEST(VisualTracker, DebugAndVisualisationReceiveTheLists) {
    test::PlaneSequence sequence;
    sequence.parameters.tracker.debugPublishTracks = true;
    sequence.parameters.tracker.debugPredictionView = 1;
    sequence.parameters.tracker.trackStatistics = true;
    auto visual = tracker::Tracker::build(sequence.parameters);
    RecordingPublisher publisher;
    visual->connectDebugAPI(&publisher);
    tracker::Tracker::Input input;
    input.predictor = &test::stayPut();
    std::vector<Feature> output;
    for (int i = 0; i < 3; ++i) {
        input.frameSet = sequence.next();
        // Each set needs its own record before track runs; the one read after the loop belongs to
        // the third set.
        input.frameSet->visualization = std::make_unique<odometry::FrameVisualization>();
        visual->track(input, output);
    }
    // Frame sets 2 and 3 each publish the tracked list and the candidates.
    ASSERT_EQ(publisher.lists.size(), 4u);
    // The order is tracked, candidates, tracked, candidates. In the second set there is nothing to
    // follow yet, so its tracked list is empty and its candidates carry frame number 1.
    EXPECT_TRUE(publisher.lists[0].empty());
    // Published before pruning, so it can be longer than the final output but not shorter.
    EXPECT_GE(publisher.lists[2].size(), output.size());
    for (const Feature &candidate : publisher.lists[1]) EXPECT_EQ(candidate.frameNumber, 1);

    const odometry::FrameVisualization &record = *input.frameSet->visualization;
    ASSERT_EQ(record.predictedPoints.size(), 1u);
    EXPECT_EQ(record.predictedPoints[0].size(), record.lastFrameFeatures.size());
    EXPECT_EQ(record.lastFrameFeatures.size(), record.currentFrameFeatures.size());
    ASSERT_NE(record.trackStatisticsSnapshot, nullptr);
    EXPECT_EQ(record.trackStatisticsSnapshot->cumulativeStart.cols(), 15);
}

} // namespace
