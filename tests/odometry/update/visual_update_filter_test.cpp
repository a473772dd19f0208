// The whole road of a frame through the visual update, on a filter fed with
// synthetic IMU readings: the visual update must hold the position where the
// IMU alone drifts away.

#include "odometry/filter/ekf.h"
#include "odometry/records/output.h"
#include "odometry/records/pose_trail_tracks.h"
#include "odometry/update/track_store_update.h"
#include "odometry/update/visual_update.h"
#include "parameters/parameters.h"

#include "static_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

struct RunErrors {
    double maxPosition = 0.0;
    double finalPosition = 0.0;
    int accepted = 0;
};

RunErrors run(bool withVisualUpdate, double duration, unsigned seed) {
    update_test::StaticScene scene(60, seed);
    odometry::Parameters parameters;
    // The update must weigh the tracks with the noise they carry: told ten
    // times less, it trusts the first short-baseline triangulations of noisy
    // pixels and pulls the position centimetres off.
    parameters.core.visualUpdateBatchNoisePixels = scene.pixelNoise;
    const double gravity = parameters.core.gravity;
    const int trailLength = parameters.core.cameraTrailLength;
    auto ekf = odometry::EKF::build(parameters);
    odometry::PoseTrailTracks store(parameters);
    auto visualUpdate = odometry::VisualUpdate::build(parameters);
    const odometry::CameraFrameList frames = {&scene.frame};

    const double imuStep = 0.01;
    const int imuPerFrame = 10;
    ekf->setInitialState(scene.position(0), Eigen::Vector4d(1, 0, 0, 0), scene.velocity(0), false, 0.01);
    ekf->processImu(0.0, scene.gyro(), scene.acc(0.0, gravity));
    store.addFrame(0, 0.0, 0.0);

    RunErrors errors;
    const int frameCount = int(std::lround(duration / (imuStep * imuPerFrame)));
    odometry::Output output;
    std::vector<std::size_t> candidates;
    std::vector<odometry::VisualUpdateTrack> used;
    const std::vector<odometry::SlamTrackPoint> noSlamPoints;
    const odometry::SlamTrackIndex noSlamTrackIndex;
    for (int n = 0; n <= frameCount; ++n) {
        const double t = n * imuStep * imuPerFrame;
        if (n > 0) {
            for (int k = 1; k <= imuPerFrame; ++k) {
                const double s = t - imuStep * imuPerFrame + k * imuStep;
                ekf->processImu(s, scene.gyro(), scene.acc(s, gravity));
            }
        }
        if (withVisualUpdate) {
            std::vector<tracker::Feature> features = scene.features(t);
            odometry::updateTrackStoreFromFrame(store, features, output, candidates, frames, parameters, nullptr);
            odometry::VisualUpdateResult result;
            const odometry::VisualUpdateFrameInput input{frames, features, candidates, noSlamPoints, noSlamTrackIndex};
            visualUpdate->update(*ekf, store, input, used, result, nullptr);
            errors.accepted += result.accepted;
        }
        const double e = (ekf->position() - scene.position(t)).norm();
        errors.maxPosition = std::max(errors.maxPosition, e);
        errors.finalPosition = e;
        // The current pose becomes trail pose 0; the track store drops the
        // entry the filter drops.
        const int dropped = store.addFrame(n + 1, t + imuStep * imuPerFrame, t + imuStep * imuPerFrame);
        ekf->augmentPoseTrail(dropped >= trailLength ? -1 : dropped - 1);
    }
    return errors;
}

class VisualUpdateFilter : public testing::TestWithParam<unsigned> {};

TEST_P(VisualUpdateFilter, TracksOfAStaticSceneHoldThePositionWhereTheImuDrifts) {
    const RunErrors imuOnly = run(false, 20.0, GetParam());
    const RunErrors visual = run(true, 20.0, GetParam());
    EXPECT_GT(imuOnly.finalPosition, 1.0);
    // From the first frame on, while the trail fills, and to the end.
    EXPECT_LT(visual.maxPosition, 0.05);
    // Five tracks in every frame after the first few.
    EXPECT_GT(visual.accepted, 900);
}

INSTANTIATE_TEST_SUITE_P(Seeds, VisualUpdateFilter, testing::Values(1u, 2u, 3u));

} // namespace
