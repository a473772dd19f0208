/*
 * Test fixture that drives a filter, a track store and a visual update over a synthetic static
 * scene. A test edits `scene` and `parameters`, calls `start` to build the three objects and fill
 * the pose trail, and then alternates `advance` with a store update, or calls `frame` to run the
 * visual update. `t` and `frameNumber` tie the parts together: features are taken at the time the
 * IMU samples have reached, and trail entries are numbered in step with it.
 */
#ifndef ORVANTA_TESTS_ODOMETRY_UPDATE_VISUAL_UPDATE_SCENE_H
#define ORVANTA_TESTS_ODOMETRY_UPDATE_VISUAL_UPDATE_SCENE_H

#include "odometry/filter/ekf.h"
#include "odometry/records/output.h"
#include "odometry/records/pose_trail_tracks.h"
#include "odometry/update/track_store_update.h"
#include "odometry/update/visual_update_implementation.h"
#include "parameters/parameters.h"

#include "static_scene.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace update_test {

// The static scene driven for some frames without visual updates (the
// filter follows the IMU, which is exact here), so that every track has a
// trail of observations; then `frame` runs one visual update.
class VisualUpdateScene {
public:
    // Bias and noise are zeroed here only, so a test that assigns a new `scene` must zero them
    // again to keep the filter exact.
    explicit VisualUpdateScene(int pointCount = 60) : scene(pointCount) {
        scene.accBias.setZero();
        scene.accNoise = scene.gyroNoise = 0.0;
        scene.pixelNoise = 0.0;
    }

    // Parameters must be set before this call, since the filter, store and visual update are built
    // from them here. It runs `frames` + 1 advances: the default 6 ends at t = 0.7 with frame
    // number 6, and 0 still gives one frame of features.
    void start(int frames = 6) {
        ekf = odometry::EKF::build(parameters);
        store = std::make_unique<odometry::PoseTrailTracks>(parameters);
        visualUpdate = std::make_unique<odometry::VisualUpdateImplementation>(parameters);
        ekf->setInitialState(scene.position(0), Eigen::Vector4d(1, 0, 0, 0), scene.velocity(0), false, 0.01);
        ekf->processImu(0.0, scene.gyro(), scene.acc(0.0, parameters.core.gravity));
        store->addFrame(0, 0.0, 0.0);
        for (int n = 0; n < frames; ++n) {
            advance();
            features = scene.features(t);
            odometry::updateTrackStoreFromFrame(*store, features, output, candidates, frames_, parameters, nullptr);
        }
        advance();
        features = scene.features(t);
        odometry::updateTrackStoreFromFrame(*store, features, output, candidates, frames_, parameters, nullptr);
    }

    // One visual update on the newest frame.
    void frame(bool allowTriangulated = true) {
        // Only the result and the debug tracks are reset; what `visualUpdate` keeps between calls,
        // such as its rejected tracks, carries over.
        result = {};
        debug.tracks.clear();
        visualUpdate->update(*ekf, *store, frameInput(allowTriangulated), used, result, &debug);
    }

    // The newest frame's features and candidates, without SLAM.
    odometry::VisualUpdateFrameInput frameInput(bool allowTriangulated = true, bool allowNewLandmarks = true) const {
        odometry::VisualUpdateFrameInput input{frames_, features, candidates, noSlamPoints, noSlamTrackIndex};
        input.allowTriangulatedTracks = allowTriangulated;
        input.allowNewLandmarks = allowNewLandmarks;
        return input;
    }

    // Next frame: the current pose joins the trail, then 0.1 s of IMU.
    void advance() {
        // Skipped on the first call, because `start` has already added frame 0.
        if (t >= 0.0) {
            const int dropped = store->addFrame(++frameNumber, t + 0.1, t + 0.1);
            // Must precede the IMU samples, so that the pose stored is the one at `t`. The store's
            // index goes to the filter one lower, 5 as 4, and one at or beyond the trail length as
            // -1.
            ekf->augmentPoseTrail(dropped >= parameters.core.cameraTrailLength ? -1 : dropped - 1);
        }
        const double start = std::max(t, 0.0);
        for (int k = 1; k <= 10; ++k) {
            const double s = start + 0.01 * k;
            ekf->processImu(s, scene.gyro(), scene.acc(s, parameters.core.gravity));
        }
        t = start + 0.1;
    }

    update_test::StaticScene scene;
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::PoseTrailTracks> store;
    std::unique_ptr<odometry::VisualUpdateImplementation> visualUpdate;
    // Points into this object's own `scene`, so assigning to `scene` keeps it valid but moving the
    // fixture would not.
    odometry::CameraFrameList frames_ = {&scene.frame};
    std::vector<tracker::Feature> features;
    std::vector<std::size_t> candidates;
    odometry::Output output;
    odometry::VisualUpdateResult result;
    odometry::VisualUpdateDebugOutput debug;
    std::vector<odometry::VisualUpdateTrack> used;
    const std::vector<odometry::SlamTrackPoint> noSlamPoints;
    const odometry::SlamTrackIndex noSlamTrackIndex;
    // Negative until the first `advance`, which then starts from 0.
    double t = -1.0;
    int frameNumber = 0;
};

} // namespace update_test

#endif
