#ifndef ORVANTA_TESTS_SLAM_PIPELINE_PIPELINE_WALK_H
#define ORVANTA_TESTS_SLAM_PIPELINE_PIPELINE_WALK_H

// SLAM inputs made from the generated stereo walk as the odometry would hand
// them over: the rendered frame set, a ground-truth pose trail reaching back
// to the previous input's frame, and no VIO tracks. With ground-truth poses
// the map frame is the ground-truth frame.

#include "slam/pipeline/sync_slam_impl.h"
#include "tracker/descriptors/descriptors.h"

#include "support/generated_walk_test.h"
#include "support/slam_optimizer_doubles.h"
#include "support/slam_part_doubles.h"
#include "support/synthetic_recording.h"

#include <Eigen/Dense>

#include <cstddef>
#include <memory>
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
