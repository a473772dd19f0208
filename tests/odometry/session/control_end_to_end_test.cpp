// The odometry control with the engine's own parts: IMU samples and stereo
// frame sets in, outputs with a tracking status out.

#include "odometry/control/control.h"
#include "odometry/control/control_parts.h"
#include "odometry/control/control_settings.h"

#include "session_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct Delivered {
    double time;
    int status;
    Eigen::Vector3d position;
};

struct EndToEnd {
    test::StillStereoScene scene;
    std::vector<Delivered> outputs;
    std::shared_ptr<const std::vector<odometry::PointFeature>> lastCloud;
    std::unique_ptr<odometry::Control> control;

    explicit EndToEnd(bool trackPointCloud = false) {
        scene.parameters.tracker.pointCloudHandlerStep = trackPointCloud;
        odometry::ControlSettings settings = odometry::ControlSettings::fromParameters(scene.parameters);
        settings.vioThread = false; // process on this thread, in step with the inputs
        control = odometry::Control::build(
            scene.parameters, settings,
            [this](const odometry::Output &out) {
                outputs.push_back({out.time, out.status, out.position()});
                lastCloud = out.pointCloud;
            },
            odometry::ControlParts::standard());
    }

    // IMU at 100 Hz over [from, to); frame sets at 20 Hz, dark ones or
    // none in the gap.
    void feed(int from, int to, int gapFrom = -1, int gapTo = -1, bool darkGap = false) {
        for (int k = from; k < to; ++k) {
            const double t = k * test::StillStereoScene::IMU_STEP;
            const bool inGap = k >= gapFrom && k < gapTo;
            if (k % test::StillStereoScene::IMU_PER_FRAME == 0 && (!inGap || darkGap))
                control->addFrame(scene.frameSet(t, inGap));
            control->addGyro(t, Eigen::Vector3d::Zero());
            control->addAcc(t, scene.accelerometer());
        }
    }

    int lastStatus() const { return outputs.empty() ? -1 : outputs.back().status; }
};

TEST(FilterSessionEndToEnd, AStillStereoDeviceIsTrackedWhereItStands) {
    EndToEnd run;
    run.feed(0, 300);
    ASSERT_FALSE(run.outputs.empty());
    EXPECT_EQ(run.lastStatus(), 2);
    for (const Delivered &d : run.outputs) {
        EXPECT_EQ(d.status, 2) << "only tracking outputs are delivered by default";
        EXPECT_LT(d.position.norm(), 0.02) << d.time;
    }
    EXPECT_NE(run.control->statusString().find("trail len (s)"), std::string::npos);
}

TEST(FilterSessionEndToEnd, TrackPointCloudPlacesTheTracksOnTheWall) {
    // The wall stands DEPTH metres in front of the cameras, filling the view:
    // every placed track lies between DEPTH and the distance of its corners.
    const double corner =
        std::sqrt(1.0 + std::pow(0.5 * test::StillStereoScene::WIDTH / test::StillStereoScene::FOCAL, 2) +
                  std::pow(0.5 * test::StillStereoScene::HEIGHT / test::StillStereoScene::FOCAL, 2));
    for (bool trackPointCloud : {false, true}) {
        EndToEnd run(trackPointCloud);
        run.feed(0, 300);
        ASSERT_TRUE(run.lastCloud);
        if (!trackPointCloud) {
            EXPECT_LT(run.lastCloud->size(), 40u) << "only the tracks the visual update used";
            continue;
        }
        EXPECT_GE(run.lastCloud->size(), 40u);
        const Eigen::Vector3d device = run.outputs.back().position;
        // Stereo alone places them here (the device stands still): a few
        // tenths of a pixel of disparity error move a point by a few per cent.
        const double nearest = test::StillStereoScene::DEPTH, farthest = corner * test::StillStereoScene::DEPTH;
        std::size_t close = 0;
        for (const odometry::PointFeature &point : *run.lastCloud) {
            const double distance = (point.position - device).norm();
            EXPECT_GT(distance, 0.85 * nearest) << point.id;
            EXPECT_LT(distance, 1.15 * farthest) << point.id;
            if (distance > 0.95 * nearest && distance < 1.05 * farthest) ++close;
            EXPECT_GE(point.pixelX, 0.0f);
            EXPECT_GE(point.pixelY, 0.0f);
        }
        EXPECT_GE(close, run.lastCloud->size() * 9 / 10);
    }
}

TEST(FilterSessionEndToEnd, TrackingComesBackAfterTwoSecondsWithoutFrames) {
    EndToEnd run;
    run.feed(0, 200);
    ASSERT_EQ(run.lastStatus(), 2);
    const std::size_t before = run.outputs.size();
    // 2 s of IMU only, then frames again.
    run.feed(200, 700, 200, 400);
    ASSERT_GT(run.outputs.size(), before);
    EXPECT_EQ(run.lastStatus(), 2) << "back to TRACKING";
    EXPECT_GT(run.outputs.back().time, 6.0);
    EXPECT_LT(run.outputs.back().position.norm(), 0.05);
}

TEST(FilterSessionEndToEnd, LongDarknessIsReportedLostAndTrackingComesBack) {
    EndToEnd run;
    run.feed(0, 200);
    ASSERT_EQ(run.lastStatus(), 2);
    // Six seconds without anything to track: the quality decays to LOST,
    // the control rebuilds the back end, and light brings tracking back.
    run.feed(200, 1100, 200, 800, true);
    bool lost = false;
    for (const Delivered &d : run.outputs) lost = lost || d.status == 3;
    EXPECT_TRUE(lost) << "the loss is reported once";
    EXPECT_EQ(run.lastStatus(), 2) << "back to TRACKING";
}

} // namespace
