// The VIO side with this build's key-frame creator and VIO map culling (the
// factor merger a stand-in that joins the two links around a key frame, the
// optimisers and SLAM back end doubles) fed a still device:
// IMU at 200 Hz reading gravity, a frame set every 20th sample.

#include "aft/window/sync_vio.h"
#include "aft/window/vio_map_culling.h"
#include "aft/window/window_key_frame_creator.h"
#include "parameters/parameters.h"
#include "sliding_window_part_doubles.h"
#include "support/slam_optimizer_doubles.h"
#include "tracker/frame/frame_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// This build's key-frame creator and VIO map culling behind the VIO side,
// and the frame set every step gets.
struct StillRig {
    StillRig() {
        parameters.core.cameraTrailLength = 6;
        parts = calls.parts();
        parts.buildKeyFrameCreator = [](unsigned &next, const odometry::Parameters &p, bool vioSide,
                                        slam::DebugPublisher *publisher) {
            return aft::KeyFrameCreator::build(next, p, vioSide, publisher);
        };
        parts.buildVioMapCulling = [this](const odometry::Parameters &p, const aft::VariableIdSet *shared) {
            return aft::VioMapCulling::build(p, shared, joiningMerger(merges));
        };
        frames.add(test::greyBitmap(32, 24, 100)).camera = test::pinhole(32, 24, 30.0);
        frames.build();
        frameSet = std::shared_ptr<tracker::FrameSet>(&frames.set, [](tracker::FrameSet *) {});
    }

    void build() { vio = aft::SyncVio::build(parameters, {}, optimizers.parts(), parts); }

    // Sample n at 200 Hz, a frame with every 20th; false when it began no key
    // frame. A frame step reports the frame as `stationary`.
    bool step(int n, const Eigen::Vector3f &accelerometer, bool stationary) {
        slam::SlamAft::Sample sample;
        sample.time = 0.005 * n;
        sample.hasFrame = n % 20 == 0;
        sample.accelerometer = accelerometer;
        sample.referencePosition = Eigen::Vector3d(1, 2, 3);
        begun = vio->addSample(sample);
        if (!begun) return false;
        frames.set.time = sample.time;
        slam::FrameInput frame;
        frame.frameSet = frameSet;
        frame.frameNumber = n / 20;
        frame.stationary = stationary;
        EXPECT_TRUE(vio->processFrame(frame, result));
        calls.noteResult(result);
        return true;
    }

    odometry::Parameters parameters;
    window_doubles::PartCalls calls;
    test::OptimizerDoubles optimizers;
    int merges = 0;
    aft::SlidingWindowParts parts;
    test::SetBuilder frames;
    std::shared_ptr<tracker::FrameSet> frameSet;
    std::unique_ptr<slam::SlamAft> vio;
    const slam::KeyFrame *begun = nullptr;
    slam::SlamAft::FrameResult result;
};

TEST(SyncVioWithParts, AStillDeviceKeepsItsWindowAtTheMaximumAndStaysPut) {
    StillRig rig;
    rig.build();
    int steps = 0;
    for (int n = 0; n <= 400; ++n) {
        if (!rig.step(n, Eigen::Vector3f(0, 0, STILL_GRAVITY), false)) continue;
        ++steps;
        EXPECT_TRUE(rig.begun->pose.translation().isApprox(Eigen::Vector3d(1, 2, 3), 1e-6)) << n;
    }
    // The first frame, then every later one once the pre-integration has data.
    EXPECT_EQ(steps, 21);
    // Each step over the maximum merged away the second-newest key frame.
    EXPECT_EQ(rig.merges, 21 - 6);
    ASSERT_NE(rig.calls.map, nullptr);
    const slam::Map &map = *rig.calls.map;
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

// The body's up axis in the world under a key frame's pose, and its angle to
// the true vertical in degrees.
double tiltDegrees(const util::SE3d &pose) {
    const Eigen::Vector3d up = pose.rotationMatrix() * Eigen::Vector3d::UnitZ();
    return std::acos(std::clamp(up.z(), -1.0, 1.0)) * 180.0 / M_PI;
}

// A level device whose accelerometer reads gravity with noise that averages
// out: the first sample alone leans 5.7 degrees. Standing, the window ends up
// level (the mean); once the device moves, it keeps what it had then. (The
// optimisers are stand-ins, so positions follow the raw predictions.)
TEST(SyncVioWithParts, AStandingStartTakesItsTiltFromTheMeanOfTheSamples) {
    const Eigen::Vector3f lean(0.1f * STILL_GRAVITY, 0.0f, 0.0f);
    const auto reading = [&](int n) {
        // Leans +, -, -, + cancel every four samples, in velocity and in
        // position; the first one is the first frame's.
        const Eigen::Vector3f g(0.0f, 0.0f, STILL_GRAVITY);
        return n % 4 == 0 || n % 4 == 3 ? Eigen::Vector3f(g + lean) : Eigen::Vector3f(g - lean);
    };
    const double firstSampleTilt = std::atan(0.1) * 180.0 / M_PI;
    struct Case {
        const char *name;
        // The tracker calls the frames of samples [stillFrom, stillUntil) still.
        int stillFrom;
        int stillUntil;
        double expectedTiltDegrees;
    };
    const std::vector<Case> cases = {
        {"standing throughout", 0, 1000, 0.0},
        // The tracker needs a few frames to call a camera still; the samples
        // before count then too.
        {"called still from the fifth frame", 80, 1000, 0.0},
        // Moving from the second frame: the first sample is all there is.
        {"moving from the second frame", 0, 20, firstSampleTilt},
        {"never called still", 1000, 1000, firstSampleTilt},
    };
    for (const Case &c : cases) {
        StillRig rig;
        rig.build();
        for (int n = 0; n <= 400; ++n) rig.step(n, reading(n), n >= c.stillFrom && n < c.stillUntil);
        ASSERT_NE(rig.calls.map, nullptr) << c.name;
        for (const slam::KeyFrame &keyFrame : rig.calls.map->keyFrames()) {
            EXPECT_NEAR(tiltDegrees(keyFrame.pose), c.expectedTiltDegrees, 0.05) << c.name << " " << keyFrame.id;
            // The gravity prior's reference turns with the estimate.
            EXPECT_NEAR(tiltDegrees(keyFrame.odometryPose), c.expectedTiltDegrees, 0.05) << c.name;
        }
    }
}

} // namespace
