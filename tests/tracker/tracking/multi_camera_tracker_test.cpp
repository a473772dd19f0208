#include "tracker/tracking/synthetic_sequence.h"

#include "tracker/frame/frame.h"

#include <gtest/gtest.h>

namespace {

using tracker::Feature;

// Two cameras 0.1 m apart on the moving plane, given to the tracker as
// independent cameras (frames with bitmaps). Camera 1 sees the left half of
// camera 0's image, by the one overlap rectangle.
struct TwoCameras {
    test::PlaneSequence plane;
    std::vector<tracker::OverlapRect> overlaps{{1, 0, 0.0f, 0.0f, 320.0f, 480.0f}};
    int count = 0;

    std::shared_ptr<tracker::FrameSet> next() {
        auto set = std::make_shared<tracker::FrameSet>();
        const double dx = plane.shiftAt(count);
        const std::vector<Eigen::Matrix4d> transforms{test::imuToCamera(Eigen::Vector3d::Zero()),
                                                      test::imuToCamera(Eigen::Vector3d(0.1, 0, 0))};
        for (int c = 0; c < 2; ++c) {
            set->resize(std::size_t(c) + 1);
            tracker::Frame &frame = *set->frames.back();
            frame.setPresent(true);
            frame.camera = plane.camera;
            frame.bitmap = test::bitmapOf(test::renderBlobs(640, 480, plane.blobs, dx - c * plane.disparity(), 0.0));
        }
        auto layout = tracker::FrameSetConfig::create();
        layout->build(*set, {0, 1}, transforms, {}, plane.parameters);
        set->config = std::move(layout);
        set->time = 0.1 * count;
        set->sequenceIndex = count++;
        return set;
    }

    // The output of the third frame set: the first detections, tracked once.
    std::vector<Feature> thirdOutput() {
        auto visual = tracker::Tracker::build(plane.parameters);
        std::vector<Feature> output;
        tracker::Tracker::Input input;
        input.predictor = &test::stayPut();
        input.overlapRects = &overlaps;
        for (int i = 0; i < 3; ++i) {
            input.frameSet = next();
            visual->track(input, output);
        }
        return output;
    }
};

TEST(TrackerMulti, HomeCameraFeaturesAreMatchedIntoTheOverlappingCamera) {
    TwoCameras rig;
    rig.plane.parameters.tracker.cameraOverlapMode = 1; // the layout's own rectangles are not used
    rig.plane.parameters.tracker.descriptorCullFraction = 1.0f; // no cap on one-view features
    const std::vector<Feature> output = rig.thirdOutput();
    int matched = 0, outsideRect = 0, camera1 = 0;
    for (const Feature &f : output) {
        ASSERT_TRUE(f.isValidView(0));
        if (f.frameIndex[0] == 1) {
            ++camera1;
            EXPECT_EQ(f.status[1], Feature::NO_VIEW) << "camera 1 overlaps no higher camera";
            continue;
        }
        ASSERT_EQ(f.frameIndex[0], 0);
        EXPECT_EQ(f.frameIndex[1], 1);
        if (f.point[0].x >= 322.0f) {
            ++outsideRect;
            EXPECT_EQ(f.status[1], Feature::REJECTED);
        } else if (f.point[0].x > 20.0f && f.point[0].x < 318.0f && f.isValidView(1)) {
            ++matched;
            EXPECT_NEAR(f.point[1].x, f.point[0].x - rig.plane.disparity(), 0.5);
            EXPECT_NEAR(f.point[1].y, f.point[0].y, 0.5);
        }
    }
    EXPECT_GT(matched, 20);
    EXPECT_GT(outsideRect, 20);
    EXPECT_GT(camera1, 20);
}

TEST(TrackerMulti, WithoutSingleViewFeaturesOnlyMatchedFeaturesSurvive) {
    TwoCameras rig;
    rig.plane.parameters.tracker.cameraOverlapMode = 1;
    rig.plane.parameters.tracker.keepSingleViewFeatures = false;
    const std::vector<Feature> output = rig.thirdOutput();
    ASSERT_FALSE(output.empty());
    for (const Feature &f : output) {
        EXPECT_EQ(f.frameIndex[0], 0) << "camera 1 overlaps nothing, so its features die";
        EXPECT_TRUE(f.isValidView(1));
    }
}

// Each camera detects up to the wanted 30 corners: camera 0's are matched
// into camera 1, camera 1's stay one-view. Two-view features are accepted
// first, so all 30 wanted are camera 0's; in shuffled order about half would
// be camera 1's.
TEST(TrackerMulti, TwoViewFeaturesAreAcceptedFirst) {
    TwoCameras rig;
    rig.overlaps = {{1, 0, 0.0f, 0.0f, 640.0f, 480.0f}};
    rig.plane.parameters.tracker.cameraOverlapMode = 1;
    rig.plane.parameters.tracker.maxFeatures = 30;
    rig.plane.parameters.tracker.descriptorCullFraction = 1.0f;
    const std::vector<Feature> output = rig.thirdOutput();
    ASSERT_GE(output.size(), 20u);
    int homeInCamera1 = 0;
    for (const Feature &f : output) homeInCamera1 += f.frameIndex[0] == 1 ? 1 : 0;
    EXPECT_LE(homeInCamera1, 2);
}

TEST(TrackerMulti, MoreCamerasResetTheTracker) {
    TwoCameras rig;
    auto visual = tracker::Tracker::build(rig.plane.parameters);
    std::vector<Feature> output;
    tracker::Tracker::Input input;
    input.predictor = &test::stayPut();
    // One camera first: frame sets of only camera 0, which overlaps nothing.
    auto oneCamera = [&] {
        auto set = rig.next();
        set->resize(1);
        auto layout = tracker::FrameSetConfig::create();
        layout->build(*set, {0}, {test::imuToCamera(Eigen::Vector3d::Zero())}, {}, rig.plane.parameters);
        set->config = std::move(layout);
        return set;
    };
    for (int i = 0; i < 4; ++i) {
        input.frameSet = oneCamera();
        visual->track(input, output);
    }
    ASSERT_FALSE(output.empty());
    input.overlapRects = &rig.overlaps;
    input.frameSet = rig.next();
    output.assign(1, Feature{});
    visual->track(input, output);
    EXPECT_EQ(output.size(), 1u) << "the grown frame set only sets the tracker up again";
}

} // namespace
