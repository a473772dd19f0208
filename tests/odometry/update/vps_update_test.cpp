/*
 * Feeds 3D point matches from a synthetic scene to `vpsUpdate` and checks its result code, its
 * warning text and its effect on the filter. `sampleOf` builds the matches from the scene's true
 * pose, so a filter moved off that pose has something to be pulled back to.
 */
#include "odometry/records/vps_sample.h"
#include "odometry/update/visual_update_implementation.h"

#include "visual_update_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using update_test::VisualUpdateScene;

// Matches of the scene's points seen from the newest frame's true camera.
odometry::VpsSample sampleOf(const VisualUpdateScene &s, double time, std::size_t count) {
    odometry::VpsSample sample;
    // The rays below use `s.t` whatever `time` is, so an offset changes the sample's age but not
    // its geometry.
    sample.time = time;
    const Eigen::Matrix3d r = s.scene.frame.imuToCameraMatrix.topLeftCorner<3, 3>();
    for (std::size_t i = 0; i < count; ++i) {
        // The index wraps round, so a large `count` repeats points instead of reading past the
        // end.
        const Eigen::Vector3d &p = s.scene.points[i % s.scene.points.size()];
        const Eigen::Vector3d ray = r * (p - s.scene.position(s.t));
        sample.matchesTo3D.push_back({{ray.x(), ray.y(), ray.z()}, {p.x(), p.y(), p.z()}});
    }
    return sample;
}

TEST(VpsUpdate, SamplesMoreThanAFifthOfASecondFromAFrameAreDiscarded) {
    // The limit is inclusive: 0.2 s passes silently, 0.2001 s gives result 2. The age in the
    // warning is negative because the sample is later than the frame.
    for (const auto &[offset, expected] : {std::pair{0.2, 0}, std::pair{0.2001, 2}}) {
        VisualUpdateScene s;
        s.start();
        // Newest frame at s.t, the one before 0.1 s earlier: 0.2 s after the newest.
        const odometry::VpsSample sample = sampleOf(s, s.t + offset, 10);
        testing::internal::CaptureStderr();
        const int result = s.visualUpdate->vpsUpdate(*s.ekf, *s.store, s.frames_, sample, nullptr);
        const std::string warning = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, expected) << offset;
        if (expected == 2)
            EXPECT_EQ(warning, "Orvanta WARN: Discarding too old VPS sample (age -0.20s, diff to frame 0.20010s).\n");
        else
            EXPECT_EQ(warning, "");
    }
}

TEST(VpsUpdate, EmptySampleAndMissingFrames) {
    VisualUpdateScene s;
    s.start();
    testing::internal::CaptureStderr();
    // An accepted sample returns 0 as well, so the warning is what tells the two apart.
    EXPECT_EQ(s.visualUpdate->vpsUpdate(*s.ekf, *s.store, s.frames_, sampleOf(s, s.t, 0), nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: Discarding VPS sample that has no points (age 0.00s, diff to frame 0.00000s).\n");
    // The list has one entry, a null frame, which gives result 3.
    const odometry::CameraFrameList none = {nullptr};
    EXPECT_EQ(s.visualUpdate->vpsUpdate(*s.ekf, *s.store, none, sampleOf(s, s.t, 3), nullptr), 3);
}

TEST(VpsUpdate, AtMostTheConfiguredPointsPullTheFrameBackToTheTruePose) {
    VisualUpdateScene s;
    s.start();
    Eigen::VectorXd state = s.ekf->stateRef();
    state.segment<3>(s.ekf->stateIndex().positionIndex(-1)) += Eigen::Vector3d(0.02, -0.01, 0.01);
    s.ekf->setState(state);
    const double before = (s.ekf->position() - s.scene.position(s.t)).norm();
    std::vector<odometry::VpsPointDebug> debug;
    EXPECT_EQ(s.visualUpdate->vpsUpdate(*s.ekf, *s.store, s.frames_, sampleOf(s, s.t, 200), &debug), 0);
    ASSERT_EQ(debug.size(), 200u);
    // Status 3 marks matches left out of the update: of 200 given, 100 have another status.
    const auto processed = std::count_if(debug.begin(), debug.end(), [](const auto &d) { return d.status != 3; });
    EXPECT_EQ(processed, 100);
    // The shift is about 0.0245 long, so from an exact start the remaining error must be below
    // about 0.0049.
    EXPECT_LT((s.ekf->position() - s.scene.position(s.t)).norm(), 0.2 * before);
    for (const auto &d : debug) {
        EXPECT_NEAR(d.predictedAfter[0], d.measured[0], 0.5);
        EXPECT_NEAR(d.predictedAfter[1], d.measured[1], 0.5);
    }
}

} // namespace
