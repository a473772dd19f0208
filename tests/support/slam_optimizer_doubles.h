#ifndef ORVANTA_TESTS_SUPPORT_SLAM_OPTIMIZER_DOUBLES_H
#define ORVANTA_TESTS_SUPPORT_SLAM_OPTIMIZER_DOUBLES_H

// Stand-ins for the SLAM optimisers, so that pipeline tests see the calls
// and choose the answers: a bundle adjuster that records which adjustment
// ran (reporting "not optimised" unless told otherwise), a pose optimiser
// that keeps the pose and succeeds, and a loop-closure optimiser that
// records its calls (both entries). `parts` builds them into a parts table whose doubles
// the test keeps reading through the shared state records.

#include "slam/map/map.h"
#include "slam/optimization/bundle_adjuster.h"
#include "slam/optimization/loop_closure_optimizer.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/optimization/pose_optimizer.h"
#include "slam/pipeline/slam_parts.h"

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace test {

struct BundleAdjusterCalls {
    // "local", "global", "vio" or "loop", in call order.
    std::vector<std::string> runs;
    std::vector<int> localAnchors;
    // The key frames each VIO adjustment was asked to hold.
    std::vector<std::vector<int>> vioKeyFrames;
    slam::BundleAdjuster::Status status = slam::BundleAdjuster::NOT_OPTIMIZED;
    // Map points the last problem held.
    std::set<int> lastSliceMapPoints;
    // Called with each run's score and the slice builder of the map, when set.
    std::function<void(slam::Map &, const slam::MapSlice::Builder::Score &)> scoreMapPoints;
    std::vector<slam::MapOptimizer::DebugObservation> debugObservations;
    bool externalPoseNotified = false;
    // Stands for what a run changes in the map, when set.
    std::function<void(slam::Map &)> adjust;
};

// Optimises nothing ("no decrease") and classifies nothing; doubles
// override what their test looks at.
class MapOptimizerStub : public slam::MapOptimizer {
public:
    std::int32_t optimize(slam::Map &, const slam::MapSlice &) override { return 1; }
    bool marginalize(slam::Map &, const slam::MapSlice &, const std::vector<slam::VariableId> &, float,
                     solver::MarginalPrior &, KeptPriors) override {
        return false;
    }
    void classifyReprojections(const slam::Map &, const ReprojectionCallback &) override {}
    void classifyOdometryLinks(const slam::Map &, const LinkCallback &) override {}
    void classifyLandmarkObservations(const slam::Map &, const LandmarkCallback &) override {}
    void forEachDebugObservation(const std::function<void(const DebugObservation &)> &) override {}
    void ignoredHook() override {}
    double evaluateJacobian(slam::Map &, const slam::MapSlice &, Eigen::MatrixXd *, Eigen::VectorXd *,
                            Eigen::MatrixXd *, Eigen::VectorXd *) override {
        return 0.0;
    }
    std::int32_t adapterType() const override { return 1; }
};

class MapOptimizerDouble : public MapOptimizerStub {
public:
    explicit MapOptimizerDouble(BundleAdjusterCalls &calls) : calls(calls) {}
    void forEachDebugObservation(const std::function<void(const DebugObservation &)> &callback) override {
        for (const DebugObservation &observation : calls.debugObservations) callback(observation);
    }

private:
    BundleAdjusterCalls &calls;
};

class BundleAdjusterDouble : public slam::BundleAdjuster {
public:
    explicit BundleAdjusterDouble(BundleAdjusterCalls &calls) : calls(calls), optimizer(calls) {}
    Status localBundleAdjustment(slam::Map &map, int anchor, const slam::MapSlice::Builder::Score &score) override {
        calls.localAnchors.push_back(anchor);
        return run("local", map, score);
    }
    Status vioBundleAdjustment(slam::Map &map, const std::vector<int> &keyFrames,
                               const slam::MapSlice::Builder::Score &score) override {
        calls.vioKeyFrames.push_back(keyFrames);
        return run("vio", map, score);
    }
    Status globalBundleAdjustment(slam::Map &map) override { return run("global", map, {}); }
    Status loopClosureBundleAdjustment(slam::Map &map, int) override { return run("loop", map, {}); }
    void disableFirstKeyFrameAnchor() override { calls.externalPoseNotified = true; }
    bool lastSliceHasMapPoint(int id) const override { return calls.lastSliceMapPoints.count(id) > 0; }
    bool lastSliceFixesMapPoint(int) const override { return false; }
    bool lastSliceHasKeyFrame(int) const override { return false; }
    bool lastSliceFixesKeyFrame(int) const override { return false; }
    bool isLastReferenceKeyFrame(int) const override { return false; }
    void afterRun(int) override {}
    slam::MapOptimizer &mapOptimizer() override { return optimizer; }
    const slam::MapSlice &prepareGlobalSlice(slam::Map &) override { return slice; }

private:
    Status run(const std::string &kind, slam::Map &map, const slam::MapSlice::Builder::Score &score) {
        calls.runs.push_back(kind);
        if (score && calls.scoreMapPoints) calls.scoreMapPoints(map, score);
        if (calls.adjust) calls.adjust(map);
        return calls.status;
    }

    BundleAdjusterCalls &calls;
    MapOptimizerDouble optimizer;
    slam::MapSlice slice;
};

// Keeps the pose, or moves it by the shift it is given, and succeeds unless
// told to fail; counts the debug images it was asked to draw.
class PoseOptimizerDouble : public slam::PoseOptimizer {
public:
    PoseOptimizerDouble(const bool &succeeds, const Eigen::Vector3d &shift, int &debugImages)
        : succeeds(succeeds), shift(shift), debugImages(debugImages) {}
    bool optimize(slam::Map &, slam::KeyFrame &keyFrame, bool) override {
        if (succeeds)
            keyFrame.pose =
                util::SE3d::fromTranslationQuaternion(keyFrame.pose.translation() + shift, keyFrame.pose.rotation());
        return succeeds;
    }
    std::shared_ptr<cv::Mat> debugImage(const slam::Map &, std::shared_ptr<cv::Mat> image,
                                        const slam::KeyFrame &) override {
        ++debugImages;
        return image;
    }
    bool isMarkedMapPoint(int) const override { return false; }
    bool isOutlierMapPoint(int) const override { return false; }

private:
    const bool &succeeds;
    const Eigen::Vector3d &shift;
    int &debugImages;
};

struct LoopClosureCall {
    int keyFrameId = -1;
    int candidateId = -1;
    bool withIcpPose = false;
    std::size_t matches = 0;
    int maxIdGap = 0;
};

struct LoopClosureCalls {
    std::vector<LoopClosureCall> calls;
    // The answer to every attempt.
    bool closes = false;
    // The key frames handed to the landmark optimisation, and its answer.
    std::vector<int> landmarkKeyFrameIds;
    bool landmarkCloses = false;
};

class LoopClosureOptimizerDouble : public slam::LoopClosureOptimizer {
public:
    explicit LoopClosureOptimizerDouble(LoopClosureCalls &record) : record(record) {}
    bool closeLandmarkLoop(slam::Map &, slam::KeyFrame &keyFrame, Statistics &) override {
        record.landmarkKeyFrameIds.push_back(keyFrame.id);
        return record.landmarkCloses;
    }
    bool closeLoop(slam::Map &, slam::KeyFrame &current, const slam::KeyFrame &loop, const util::SE3d *refinedPose,
                   const std::vector<cv::DMatch> &matches, bool, int maxIdGap, Statistics &) override {
        record.calls.push_back({current.id, loop.id, refinedPose != nullptr, matches.size(), maxIdGap});
        return record.closes;
    }

private:
    LoopClosureCalls &record;
};

// What a test reads and steers of the doubles it built into a parts table.
struct OptimizerDoubles {
    BundleAdjusterCalls bundleAdjuster;
    bool poseOptimizerSucceeds = true;
    // World frame, metres: where a successful optimisation moves the key frame.
    Eigen::Vector3d poseOptimizerShift = Eigen::Vector3d::Zero();
    int poseOptimizerDebugImages = 0;
    LoopClosureCalls loopClosure;

    slam::SlamParts parts() {
        slam::SlamParts table;
        table.buildBundleAdjuster = [this](const odometry::Parameters &) {
            return std::make_unique<BundleAdjusterDouble>(bundleAdjuster);
        };
        table.buildPoseOptimizer = [this](const odometry::Parameters &) {
            return std::make_unique<PoseOptimizerDouble>(poseOptimizerSucceeds, poseOptimizerShift,
                                                         poseOptimizerDebugImages);
        };
        table.buildLoopClosureOptimizer = [this](slam::Deduplicator &, const odometry::Parameters &,
                                                 slam::DebugPublisher *) {
            return std::make_unique<LoopClosureOptimizerDouble>(loopClosure);
        };
        return table;
    }
};

} // namespace test

#endif
