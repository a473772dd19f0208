/*
 * Tests how PointCloudHandler copies distances from the first frame's depth frame into features.
 * DepthScene sets the switches, builds the frames and puts ready-made depth on frame 0, so no
 * stereo matching is needed, and attach() then runs the handler over the feature list in place.
 * The fixture does not set a feature's depth, so -1 afterwards means that the handler left it
 * alone.
 */
#include "odometry/pointcloud/point_cloud_handler.h"
#include "parameters/parameters.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/image.h"

#include "tracker/frame/frame_fixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr int DEPTH_WIDTH = 64, DEPTH_HEIGHT = 48;
constexpr double DEPTH_FOCAL = 40.0;

// The tests fill this by position, so reordering the fields would silently change what the cases
// mean.
struct Switches {
    bool featureDepth = true;
    bool stereoDepth = true;
    bool depthPointCloud = false;
};

// A stereo pair whose first frame already carries a depth frame of 2 m on
// every pixel, and two features: one in frame 0 at the principal point, one
// whose first view is in frame 1.
struct DepthScene {
    odometry::Parameters parameters;
    test::SetBuilder builder;
    tracker::FrameSet::FrameList vioFrames;
    std::vector<tracker::Feature> features;
    std::unique_ptr<odometry::PointCloudHandler> handler;

    explicit DepthScene(const Switches &s, int frameCount = 2) {
        parameters.tracker.featureDepthEnabled = s.featureDepth;
        parameters.tracker.stereoDepthEnabled = s.stereoDepth;
        parameters.tracker.depthPointCloudEnabled = s.depthPointCloud;
        handler = odometry::PointCloudHandler::build(parameters);
        for (int i = 0; i < frameCount; ++i) {
            builder.add(test::greyBitmap(DEPTH_WIDTH, DEPTH_HEIGHT, 50)).camera =
                test::pinhole(DEPTH_WIDTH, DEPTH_HEIGHT, DEPTH_FOCAL);
        }
        builder.build();
        tracker::Frame &first = *builder.set.frames[0];
        first.depthFrame = tracker::DepthFrame::create(parameters);
        first.depthFrame->reset(DEPTH_WIDTH, DEPTH_HEIGHT, 0.001, true, first.camera, first.camera,
                                Eigen::Matrix4d::Identity(), nullptr);
        first.depthFrame->setDepthBitmap(test::depthBitmap(DEPTH_WIDTH, DEPTH_HEIGHT, 2000), nullptr);
        builder.set.getVioFrames(vioFrames);
        // Both features are made whatever the frame count. With a single frame the second one
        // names a frame that is not in the set, and only the first is checked there.
        for (int frame : {0, 1}) {
            tracker::Feature feature;
            feature.id = frame;
            feature.frameIndex = {{frame, -1}};
            // At the principal point the ray runs along the optical axis, so distance and depth
            // are both 2 m.
            feature.point[0] = {DEPTH_WIDTH / 2.0f, DEPTH_HEIGHT / 2.0f};
            features.push_back(feature);
        }
    }

    void attach() { handler->attachFeatureDepths(builder.set, vioFrames, features); }
};

TEST(AttachFeatureDepths, FirstFrameFeaturesGetTheDepthFramesDistance) {
    // Either of the two depth switches is enough on its own once feature depth is on.
    for (const Switches s : {Switches{true, true, false}, Switches{true, false, true}}) {
        DepthScene scene(s);
        ASSERT_EQ(scene.vioFrames.size(), 2u);
        scene.attach();
        EXPECT_NEAR(scene.features[0].depth, 2.0f, 1e-5);
        EXPECT_EQ(scene.features[1].depth, -1.0f) << "its first view is in frame 1";
    }
}

TEST(AttachFeatureDepths, SwitchesAndASingleFrameLeaveFeaturesUntouched) {
    struct Case {
        Switches switches;
        int frameCount;
    };
    // In order: feature depth off, no depth source on, and everything on but only one frame.
    for (const Case &c : {Case{{false, true, true}, 2}, Case{{true, false, false}, 2}, Case{{true, true, true}, 1}}) {
        DepthScene scene(c.switches, c.frameCount);
        scene.attach();
        EXPECT_EQ(scene.features[0].depth, -1.0f) << c.frameCount;
    }
}

TEST(AttachFeatureDepths, ASetWithoutAnyDepthLeavesFeaturesUntouched) {
    DepthScene scene(Switches{});
    // This drops the shared pointer itself, so the frame has no depth frame at all; it is not the
    // reset() that configures a DepthFrame.
    scene.builder.set.frames[0]->depthFrame.reset(); // not a rectified pair: nothing to compute from
    scene.attach();
    EXPECT_EQ(scene.features[0].depth, -1.0f);
}

} // namespace
