// The VIO side with this build's key-frame creator and VIO map culling (the
// factor merger a stand-in that joins the two links around a key frame, the
// optimisers, output converter and SLAM back end doubles) fed a still device:
// IMU at 200 Hz reading gravity, a frame set every 20th sample.

#include "aft/window/key_frame_creator.h"
#include "aft/window/sync_vio.h"
#include "aft/window/vio_map_culling.h"
#include "odometry/records/output.h"
#include "parameters/parameters.h"
#include "sliding_window_part_doubles.h"
#include "support/slam_optimizer_doubles.h"
#include "tracker/frame/frame_fixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr float STILL_GRAVITY = 9.819f;

// Joins the two links around k into one (the successor's payload) and
// removes k: enough to keep the chain whole for the culling.
aft::mapCullingHelpers::RemovalMethodBuilders joiningMerger(int &merges) {
    aft::mapCullingHelpers::RemovalMethodBuilders builders;
    builders.buildFactorMerger = [&merges](const odometry::Parameters &) -> aft::mapCullingHelpers::RemovalMethod {
        return [&merges](slam::Map &map, int k, int s, int) {
            const int p = map.keyFrame(k, false).previous->id;
            const slam::OdometryLink joined = map.odometryLink(k, s);
            map.removeOdometryLink(p, k);
            map.removeOdometryLink(k, s);
            map.removeKeyFrame(k, false);
            map.addOdometryLink(p, s) = joined;
            ++merges;
            return true;
        };
    };
    builders.buildSimpleMarginalizer = [](const odometry::Parameters &) -> aft::mapCullingHelpers::RemovalMethod {
        return [](slam::Map &, int, int, int) { return false; };
    };
    return builders;
}

TEST(SyncVioWithParts, AStillDeviceKeepsItsWindowAtTheMaximumAndStaysPut) {
    odometry::Parameters parameters;
    parameters.core.cameraTrailLength = 6;
    window_doubles::PartCalls calls;
    test::OptimizerDoubles optimizers;
    int merges = 0;
    aft::SlidingWindowParts parts = calls.parts();
    parts.buildKeyFrameCreator = [](unsigned &next, const odometry::Parameters &p, bool vioSide,
                                    slam::DebugPublisher *publisher) {
        return aft::KeyFrameCreator::build(next, p, vioSide, publisher);
    };
    parts.buildVioMapCulling = [&merges](const odometry::Parameters &p, const aft::VariableIdSet *shared) {
        return aft::VioMapCulling::build(p, shared, joiningMerger(merges));
    };
    std::unique_ptr<slam::SlamAft> vio = aft::SyncVio::build(parameters, {}, optimizers.parts(), parts);

    test::SetBuilder frames;
    frames.add(test::greyBitmap(32, 24, 100)).camera = test::pinhole(32, 24, 30.0);
    frames.build();
    const auto frameSet = std::shared_ptr<tracker::FrameSet>(&frames.set, [](tracker::FrameSet *) {});

    odometry::Output output;
    Eigen::Vector3d predictedPosition;
    Eigen::Vector4d predictedOrientation;
    int steps = 0;
    for (int n = 0; n <= 400; ++n) {
        slam::SlamAft::Sample sample;
        sample.time = 0.005 * n;
        sample.hasFrame = n % 20 == 0;
        sample.accelerometer = Eigen::Vector3f(0, 0, STILL_GRAVITY);
        sample.referencePosition = Eigen::Vector3d(1, 2, 3);
        if (!vio->addSample(sample, predictedPosition, predictedOrientation)) continue;
        frames.set.time = sample.time;
        slam::FrameInput frame;
        frame.frameSet = frameSet;
        frame.frameNumber = n / 20;
        ASSERT_TRUE(vio->processFrame(frame, output));
        ++steps;
        EXPECT_TRUE(predictedPosition.isApprox(Eigen::Vector3d(1, 2, 3), 1e-6)) << n;
    }
    // The first frame, then every later one once the pre-integration has data.
    EXPECT_EQ(steps, 21);
    // Each step over the maximum merged away the second-newest key frame.
    EXPECT_EQ(merges, 21 - 6);
    ASSERT_NE(calls.map, nullptr);
    const slam::Map &map = *calls.map;
    EXPECT_EQ(map.keyFrameCount(), 6u);
    std::vector<int> ids;
    for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
        ids.push_back(keyFrame.id);
        EXPECT_TRUE(keyFrame.pose.translation().isApprox(Eigen::Vector3d(1, 2, 3), 1e-6));
        EXPECT_TRUE(map.speedAndBias(keyFrame.id).velocity.norm() < 1e-6);
        if (keyFrame.previous) EXPECT_TRUE(map.hasOdometryLink(keyFrame.previous->id, keyFrame.id));
    }
    // The oldest five stay; the newest replaces the second-newest each step.
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 21}));
}

} // namespace
