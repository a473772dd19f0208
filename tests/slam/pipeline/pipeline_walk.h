#ifndef ORVANTA_TESTS_SLAM_PIPELINE_PIPELINE_WALK_H
#define ORVANTA_TESTS_SLAM_PIPELINE_PIPELINE_WALK_H

// SLAM inputs made from the generated stereo walk as the odometry would hand
// them over: the rendered frame set, a ground-truth pose trail reaching back
// to the previous input's frame, and no VIO tracks. With ground-truth poses
// the map frame is the ground-truth frame.

#include "slam/optimization/bundle_adjuster.h"
#include "slam/optimization/loop_closure_optimizer.h"
#include "slam/optimization/pose_optimizer.h"
#include "slam/pipeline/sync_slam_impl.h"
#include "tracker/descriptors/descriptors.h"

#include "support/generated_walk_test.h"
#include "support/slam_optimizer_doubles.h"
#include "support/slam_part_doubles.h"
#include "support/synthetic_recording.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/frame_set_config.h"
#include "util/math/se3.h"

#include <Eigen/Dense>

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace test {

// previousIndex: the frame of the input before, which the trail must reach.
// With trackedPoints, the input carries the VIO tracks of those world points.
inline slam::Slam::Input walkInput(const SyntheticRecording &walk, std::size_t index, std::size_t previousIndex,
                                   const std::vector<Eigen::Vector3d> *trackedPoints = nullptr) {
    slam::Slam::Input input;
    input.frameSet = walk.frames[index].frameSet;
    input.frameNumber = walk.frames[index].number;
    const std::size_t length = index > previousIndex ? index - previousIndex + 1 : 1;
    input.poseTrail = groundTruthPoseTrail(walk, index, length);
    input.cameraMotion = groundTruthCameraMotion(walk, index);
    if (trackedPoints) input.tracks = groundTruthTracks(walk, index, *trackedPoints);
    return input;
}

// The first camera's pose in the world at that frame.
inline Eigen::Matrix4d walkCameraToWorld(const SyntheticRecording &walk, std::size_t index) {
    return walk.frames[index].worldToCamera[0].inverse();
}

// The frame set's images and depth, `seconds` later.
inline std::shared_ptr<tracker::FrameSet> laterCopy(const SyntheticRecording &walk, const tracker::FrameSet &original,
                                                    double seconds) {
    auto later = std::make_shared<tracker::FrameSet>();
    later->time = later->inputTime = original.time + seconds;
    later->number = original.number;
    later->resize(original.frames.size());
    for (std::size_t c = 0; c < original.frames.size(); ++c) {
        tracker::Frame &target = *later->frames[c];
        target.setPresent(true);
        target.camera = original.frames[c]->camera;
        target.bitmap = original.frames[c]->bitmap;
        target.depthFrame = original.frames[c]->depthFrame;
    }
    later->config = walk.layout;
    walk.layout->linkFrames(*later);
    return later;
}

// An odometry world 40 cm and 8 degrees away from the map's.
inline util::SE3d odometryDrift() {
    return util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(0.3, -0.2, 0.15),
                                                 Eigen::Quaterniond(Eigen::AngleAxisd(0.14, Eigen::Vector3d::UnitZ())));
}

// The input at `index` as the odometry of a later session would give it: in
// the drifted odometry world (`odometryDrift` unless given) and `secondsLater` (with a
// map of an earlier session, far enough apart that re-recognition, which
// skips key frames less than 5 s apart, sees the map's key frames).
inline slam::Slam::Input driftedWalkInput(const SyntheticRecording &walk, std::size_t index, std::size_t previous,
                                          double secondsLater, const util::SE3d &mapToOdometryWorld = odometryDrift()) {
    slam::Slam::Input input = walkInput(walk, index, previous);
    const Eigen::Matrix4d mapToOdometry = mapToOdometryWorld.matrix();
    for (auto &entry : input.poseTrail) {
        entry.cameraPose = entry.cameraPose * mapToOdometry.inverse();
        entry.time += secondsLater;
    }
    input.frameSet = laterCopy(walk, *input.frameSet, secondsLater);
    return input;
}

// How far a reported world-to-camera pose lies from the first camera's true
// pose at frame `index`.
struct PoseError {
    double metres = 0.0;
    double degrees = 0.0;
};
inline PoseError poseError(const Eigen::Matrix4d &worldToCamera, const SyntheticRecording &walk, std::size_t index) {
    const Eigen::Matrix4d cameraToWorld = worldToCamera.inverse();
    const Eigen::Matrix4d truth = walkCameraToWorld(walk, index);
    PoseError error;
    error.metres = (cameraToWorld.block<3, 1>(0, 3) - truth.block<3, 1>(0, 3)).norm();
    error.degrees =
        Eigen::AngleAxisd(Eigen::Matrix3d(cameraToWorld.block<3, 3>(0, 0) * truth.block<3, 3>(0, 0).transpose()))
            .angle() *
        180.0 / M_PI;
    return error;
}

class PipelineOnWalk : public GeneratedStereoWalkTest {
protected:
    odometry::Parameters parameters() const { return *walk->parameters; }

    std::unique_ptr<slam::SyncSlamImpl> build(const odometry::Parameters &p, std::size_t firstIndex = 0,
                                              slam::DebugPublisher *debugPublisher = nullptr) {
        return std::make_unique<slam::SyncSlamImpl>(p, walkInput(*walk, firstIndex, firstIndex), false, debugPublisher,
                                                    parts());
    }

    // The optimiser doubles, and the optional parts' doubles a test asked for.
    slam::SlamParts parts() {
        slam::SlamParts table = doubles.parts();
        if (withIcp) {
            table.buildIcp = [this](const odometry::Parameters &, slam::MapSearch &) {
                return std::make_unique<RejectingIcp>(icpCalls);
            };
        }
        if (withLandmarkLocalizer) {
            table.buildLandmarkLocalizer = [this](const odometry::ParametersSlam &, slam::LoopClosureOptimizer &) {
                return std::make_unique<ScriptedLandmarkLocalizer>(landmarkLocalizer);
            };
        }
        return table;
    }

    // The engine's own optimisers in place of the doubles.
    static slam::SlamParts engineParts() {
        slam::SlamParts table;
        table.buildBundleAdjuster = [](const odometry::Parameters &p) { return slam::BundleAdjuster::build(p); };
        table.buildPoseOptimizer = [](const odometry::Parameters &p) { return slam::PoseOptimizer::build(p); };
        table.buildLoopClosureOptimizer = [](slam::Deduplicator &deduplicator, const odometry::Parameters &p,
                                             slam::DebugPublisher *publisher) {
            return slam::LoopClosureOptimizer::build(deduplicator, p, publisher);
        };
        return table;
    }

    // A session over the given frames saves its map to `path`, every key
    // frame kept, for later sessions to load; returns its key-frame count.
    std::size_t saveWalkMap(const std::string &path, const std::vector<std::size_t> &indices) {
        odometry::Parameters p = parameters();
        p.slam.redundancyDistance = 0.0f;
        p.slam.finalRemoveNewestKeyFrames = 0;
        p.slam.mapSavePath = path;
        auto pipeline = build(p);
        slam::Slam::Result result;
        stepThrough(*pipeline, indices, result);
        return pipeline->slamMap().keyFrameCount();
    }

    // Steps through the frames in order, each trail reaching the frame before.
    void stepThrough(slam::SyncSlam &pipeline, const std::vector<std::size_t> &indices, slam::Slam::Result &result,
                     std::size_t previous = SIZE_MAX) {
        for (std::size_t index : indices) {
            pipeline.step(walkInput(*walk, index, previous == SIZE_MAX ? index : previous,
                                    withTracks ? &trackedPoints() : nullptr),
                          result);
            previous = index;
        }
    }

    // The wall points at the key points of the first frame, which the
    // inputs' VIO tracks follow when withTracks is set.
    const std::vector<Eigen::Vector3d> &trackedPoints() {
        static const std::vector<Eigen::Vector3d> points = [] {
            const odometry::Parameters &p = *walk->parameters;
            const std::unique_ptr<slam::Descriptors> descriptors = slam::Descriptors::build(p);
            const auto detector = descriptors->buildDetector(640, 400, 500, 0.0f, p);
            std::vector<Eigen::Vector3d> finite;
            for (const Eigen::Vector3d &point : groundTruthKeyPoints(*walk, 0, *detector).worldPoints) {
                if (point.allFinite()) finite.push_back(point);
            }
            return finite;
        }();
        return points;
    }

    bool withTracks = false;
    bool withIcp = false;
    bool withLandmarkLocalizer = false;

    OptimizerDoubles doubles;
    IcpCalls icpCalls;
    LandmarkLocalizerScript landmarkLocalizer;
};

} // namespace test

#endif
