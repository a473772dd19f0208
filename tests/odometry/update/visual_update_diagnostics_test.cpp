/*
 * Checks the bookkeeping on what became of the tracks in a visual update: outcome counts, and the
 * debug pixels of a track. Outcomes go into the frame counts first; endFrame() adds them to the
 * cumulative counts and clears the frame. Tracks that were considered but never classified are
 * booked as other at that moment, so countConsidered() must be called for them before endFrame().
 * The pixel tests pass normalized image coordinates through each frame's camera and check the slot
 * they land in.
 */
#include "odometry/update/visual_update_diagnostics.h"

#include "tracker/camera/camera.h"

#include "support/exception_message.h"
#include "support/test_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using odometry::VisualUpdateStatusCounts;

// One set of arguments for count() and the single status it must raise. `gateRan` is false in the
// rows where an earlier stage already stopped the track.
struct CountCase {
    std::uint8_t modelStatus;
    std::int32_t buildStatus;
    std::int32_t gateStatus;
    bool gateRan;
    std::int32_t expected;
};

TEST(VisualUpdateStatusCounts, ClassifiesEachOutcomeInPriorityOrder) {
    const std::vector<CountCase> cases = {
        {0, 0, 0, true, odometry::TRACK_ACCEPTED},
        {1, 0, 0, true, odometry::TRACK_ACCEPTED}, // landmark or map point
        {2, 0, 0, false, odometry::TRACK_NO_POINT},
        {7, 1, 0, false, odometry::TRACK_NO_POINT}, // no point wins over a failed projection
        {6, 0, 0, false, odometry::TRACK_NO_POINT},
        {0, 1, 0, false, odometry::TRACK_PROJECTION_FAILED},
        {0, 2, 0, false, odometry::TRACK_PROJECTION_FAILED},
        {0, 0, 2, true, odometry::TRACK_RMS_GATE},
        {0, 0, 3, true, odometry::TRACK_CHI_SQUARED_GATE},
        {0, 3, 1, false, odometry::TRACK_OTHER}, // column outside: no gate
    };
    for (const CountCase &c : cases) {
        // A fresh counter for each case lets the loop below demand one count in the expected
        // status and zero in the others.
        VisualUpdateStatusCounts counts(true);
        counts.countConsidered();
        counts.count(c.modelStatus, c.buildStatus, c.gateStatus, c.gateRan);
        // Reading through at() also requires every status to have an entry, even with a count of
        // zero.
        for (std::int32_t s = 0; s < VisualUpdateStatusCounts::STATUS_COUNT; ++s)
            EXPECT_EQ(counts.frameCounts().at(s), s == c.expected ? 1 : 0)
                << "model " << int(c.modelStatus) << " build " << c.buildStatus << " status " << s;
    }
}

TEST(VisualUpdateStatusCounts, FrameEndBooksUnclassifiedTracksAsOther) {
    VisualUpdateStatusCounts counts(true);
    for (int i = 0; i < 5; ++i) counts.countConsidered();
    counts.count(0, 0, 0, true);
    counts.countStatus(odometry::TRACK_TOO_SHORT);
    counts.endFrame();
    EXPECT_EQ(counts.total(), 5);
    EXPECT_EQ(counts.considered(), 0);
    EXPECT_EQ(counts.cumulativeCounts().at(odometry::TRACK_ACCEPTED), 1);
    EXPECT_EQ(counts.cumulativeCounts().at(odometry::TRACK_TOO_SHORT), 1);
    // Five tracks considered, one accepted and one too short leave 5 - 2 = 3 unclassified.
    EXPECT_EQ(counts.cumulativeCounts().at(odometry::TRACK_OTHER), 3);
    for (const auto &entry : counts.frameCounts()) EXPECT_EQ(entry.second, 0);

    // A second frame adds to the cumulative counts.
    counts.countConsidered();
    counts.count(0, 0, 3, true);
    counts.endFrame();
    EXPECT_EQ(counts.total(), 6);
    EXPECT_EQ(counts.cumulativeCounts().at(odometry::TRACK_CHI_SQUARED_GATE), 1);
    // The one track of this frame was classified, so nothing is added to the earlier 3.
    EXPECT_EQ(counts.cumulativeCounts().at(odometry::TRACK_OTHER), 3);
}

TEST(VisualUpdateStatusCounts, DisabledCountsNothing) {
    VisualUpdateStatusCounts counts(false);
    // Capturing has to start before the calls, or a warning would escape the check.
    testing::internal::CaptureStderr();
    counts.countConsidered();
    counts.count(0, 0, 0, false); // would warn when enabled
    counts.endFrame();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(counts.total(), 0);
    for (const auto &entry : counts.cumulativeCounts()) EXPECT_EQ(entry.second, 0);
}

TEST(VisualUpdateStatusCounts, GateRunAfterAFailedModelIsReported) {
    VisualUpdateStatusCounts counts(true);
    testing::internal::CaptureStderr();
    // A gate run contradicts a model status that gave no point. The mismatch is only reported; the
    // track still counts as having no point.
    counts.count(3, 0, 0, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvanta WARN: Visual update stats logic bug? 1\n");
    EXPECT_EQ(counts.frameCounts().at(odometry::TRACK_NO_POINT), 1);
}

class DebugPixels : public testing::Test {
protected:
    DebugPixels() : first(640, 480, 0), second(640, 480, 1) {
        tracker::Camera::Parameters p;
        p.focalLengthX = p.focalLengthY = 400.0;
        p.principalPointX = 320.0;
        p.principalPointY = 240.0;
        first.camera = tracker::Camera::create(p, 640, 480);
        second.camera = first.camera;
        frames = {&first, &second};
    }
    test::TestFrame first, second;
    odometry::CameraFrameList frames;
};

TEST_F(DebugPixels, PixelsGoToTheTrailIndexOfTheirCamera) {
    // Each pair is a pose number and a camera index. Both vectors hold two entries per observation
    // in this order, so pose 3 in camera 1 owns entries 2 and 3.
    const std::vector<odometry::PoseCameraPair> observations = {{1, 0}, {3, 1}};
    Eigen::VectorXd z(4), h(4);
    z << 0.1, -0.2, 0.0, 0.05;
    h << 0.11, -0.19, 0.01, 0.04;
    odometry::VisualUpdateTrackDebug record;
    odometry::fillTrackDebugPixels(record, observations, z, h, frames, 0);
    // Two values for each pose number from 0 to the highest, 3, make 8. Pose n sits at 2n and 2n +
    // 1, so pose 1 uses slots 2 and 3 and pose 3 uses 6 and 7.
    ASSERT_EQ(record.measuredSameCamera.size(), 8u);
    EXPECT_DOUBLE_EQ(record.measuredSameCamera[2], 320.0 + 400.0 * 0.1);
    EXPECT_DOUBLE_EQ(record.measuredSameCamera[3], 240.0 - 400.0 * 0.2);
    EXPECT_DOUBLE_EQ(record.predictedSameCamera[2], 320.0 + 400.0 * 0.11);
    // A normalized 0 becomes the principal point, 320, which keeps it distinct from the 0 of an
    // unused slot.
    EXPECT_DOUBLE_EQ(record.measuredOtherCameras[6], 320.0);
    EXPECT_DOUBLE_EQ(record.predictedOtherCameras[7], 240.0 + 400.0 * 0.04);
    // Pose 3 was seen only by the other camera and pose 1 only by the first view's, so the
    // opposite list keeps zeros there.
    EXPECT_EQ(record.measuredSameCamera[6], 0.0);
    EXPECT_EQ(record.measuredOtherCameras[2], 0.0);

    // Seen only in other cameras than the first view's: same-camera lists stay zero.
    odometry::fillTrackDebugPixels(record, observations, z, h, frames, 5);
    // The record is reused, so this also shows that pixels from the previous call are cleared.
    for (double v : record.measuredSameCamera) EXPECT_EQ(v, 0.0);
    for (double v : record.predictedSameCamera) EXPECT_EQ(v, 0.0);
}

TEST_F(DebugPixels, MissingFrameIsAnInternalError) {
    // The observation below refers to camera 1, whose frame is now null; the call must raise an
    // error instead of following the pointer.
    frames[1] = nullptr;
    odometry::VisualUpdateTrackDebug record;
    Eigen::VectorXd z = Eigen::VectorXd::Zero(2), h = z;
    EXPECT_EQ(errorOf([&] {
                  odometry::fillTrackDebugPixels(record, {{0, 1}}, z, h, frames, 0);
              }),
              "Orvanta error: x:243");
}

} // namespace
