// How many map points the window adjusts once a marginal prior holds its
// oldest key frame (the adjustment then keeps the best-scored points up to a
// cap): all that two of its key frames see, not the filter's per-frame track
// count, which by default would leave it ten points and mostly inertial.

#include "../imu/imu_motion.h"
#include "stereo_window_scene.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace stereo_window;

TEST(WindowMapPoints, TheAdjustmentKeepsEveryPointTwoKeyFramesSeeUpToTheBundleAdjustmentsCap) {
    const struct {
        std::uint32_t cap;
        bool capped;
    } cases[] = {{600, false}, {12, true}};
    for (const auto &c : cases) {
        StereoRig rig(0.12);
        odometry::Parameters parameters;
        parameters.core.gravity = imu_motion::GRAVITY;
        parameters.slam.useAft = true;
        parameters.core.cameraTrailLength = 4;
        parameters.core.trailSparseSlots = 1;
        parameters.slam.baMaxMapPoints = c.cap;
        StereoWindowRun window(parameters);
        slam::Map &map = *window.map;
        const std::unique_ptr<aft::VioMapCulling> culling =
            aft::VioMapCulling::build(parameters, nullptr, windowOnlyRemovalMethods());
        const slam::MapSlice::Builder::Score equal = [](int, const slam::MapSlice::Builder &) { return 1.0f; };
        makeKeyFrames(window, rig, imu_motion::CircleMotion(), cylinderPoints(7, 80), 6, [&] {
            ASSERT_TRUE(culling->cull(map));
            window.adjuster->vioBundleAdjustment(map, {}, equal);
        });
        ASSERT_TRUE(map.hasDensePrior());

        std::size_t seenTwice = 0, adjusted = 0;
        for (const slam::MapPoint &point : map.mapPoints()) {
            seenTwice += map.sortedObservingKeyFrames(point.id).size() >= 2;
            adjusted += window.adjuster->lastSliceHasMapPoint(point.id);
        }
        // Far more than the filter's ten tracks per frame to spare.
        ASSERT_GT(seenTwice, 3 * std::size_t(parameters.core.visualUpdateMaxTracks)) << c.cap;
        // The cap picks before points seen only once go, so it may leave fewer.
        if (c.capped) {
            EXPECT_LE(adjusted, c.cap);
            EXPECT_GT(adjusted, 0u);
        } else {
            EXPECT_EQ(adjusted, seenTwice);
        }
    }
}

} // namespace
