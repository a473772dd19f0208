/*
 * Holds the state of one optimisation problem at a time and declares the steps that describe a
 * slice of the map to a solver adapter. setProblem drops the previous problem, copies the slice
 * into working, settles the facts and registers the parameter blocks; the add methods then state
 * terms that refer to those blocks, so they rely on variables and projections being filled first.
 * The blocks are pointers into the map's own arrays, which therefore have to stay in place while
 * the problem is in use. The entry lists tie residual handles back to key frames, points,
 * landmarks and links.
 */
#ifndef ORVANTA_SLAM_OPTIMIZATION_MAP_OPTIMIZER_IMPL_H
#define ORVANTA_SLAM_OPTIMIZATION_MAP_OPTIMIZER_IMPL_H

#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/optimization/map_optimizer_settings.h"
#include "solver/records/noise_parameters.h"
#include "util/base/error.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace slam {

class MapOptimizerImpl final : public MapOptimizer {
public:
    MapOptimizerImpl(const odometry::Parameters &parameters, int adapterType);

    std::int32_t optimize(Map &map, const MapSlice &slice) override;
    bool marginalize(Map &map, const MapSlice &slice, const std::vector<VariableId> &keep, float damping,
                     solver::MarginalPrior &prior, KeptPriors keptPriors) override;
    void classifyReprojections(const Map &map, const ReprojectionCallback &callback) override;
    void forEachReprojectionOutlier(const Map &map, const OutlierCallback &callback) override;
    void classifyOdometryLinks(const Map &map, const LinkCallback &callback) override;
    void classifyLandmarkObservations(const Map &map, const LandmarkCallback &callback) override;
    // The callback is never called: this optimiser reports no debug observations.
    void forEachDebugObservation(const std::function<void(const DebugObservation &)> &) override {}
    void ignoredHook() override { adapter().ignoredHook(); }
    double evaluateJacobian(Map &map, const MapSlice &slice, Eigen::MatrixXd *jacobian, Eigen::VectorXd *residual,
                            Eigen::MatrixXd *hessian, Eigen::VectorXd *gradient) override;
    std::int32_t adapterType() const override { return instance.type; }

private:
    // Ties a residual's handle to the observation it came from. Handles belong to the problem
    // being stated, so setProblem empties the list together with the adapter.
    struct ReprojectionEntry {
        std::int32_t keyFrameId, mapPointId, cameraId;
        bool withDepth;
        solver::ProblemAdapter::ResidualHandle handle;
    };
    bool isReprojectionOutlier(const ReprojectionEntry &e);
    // One observed landmark has a residual per corner. A corner that addReprojection refuses has
    // no handle here, so the list may be shorter than the corner list, or empty.
    struct LandmarkEntry {
        std::int32_t keyFrameId, landmarkId, cameraId;
        std::vector<solver::ProblemAdapter::ResidualHandle> handles;
    };
    struct LinkEntry {
        std::int32_t fromId, toId;
        solver::ProblemAdapter::ResidualHandle handle;
    };
    // One observed point, as the reprojection residuals take it.
    struct ReprojectionInput {
        KeyFrame *keyFrame;
        double *point;
        int cameraId;
        Eigen::Vector2f pixel;
        bool withDepth;
        // Read only when withDepth is set; landmark corners without a valid depth pass -1 here.
        float depth;
        bool freeIntrinsics;
    };
    // The problem's state while it is being stated.
    struct ProblemFacts {
        bool absolutePriors = false;
        bool inertial = false;
        bool inertialGauge = false;
        bool densePrior = false;
        Eigen::Matrix3f stereoDepthWeights = Eigen::Matrix3f::Zero();
    };

    solver::ProblemAdapter &adapter() { return *instance.adapter; }
    // keptKeyFrames: those a marginalisation keeps (null: none); their own
    // priors are stated unless keptPriors says LEFT_OUT.
    void setProblem(Map &map, const MapSlice &slice, const absl::flat_hash_set<int> *keptKeyFrames,
                    KeptPriors keptPriors = KeptPriors::INCLUDED);
    void addVariables(Map &map, const absl::flat_hash_set<int> *keptKeyFrames);
    // ownPriors: whether the key frame's priors enter too.
    void addKeyFrameTerms(Map &map, KeyFrame &keyFrame, bool ownPriors);
    void addLandmarkObservations(Map &map, KeyFrame &keyFrame);
    void addOdometryLink(Map &map, KeyFrame &previous, KeyFrame &keyFrame);
    void addPriors(Map &map, KeyFrame &keyFrame);
    void addDensePrior(Map &map);
    void addExtrinsicStepPrior(Camera &camera);
    void addMapPointReprojections(Map &map, MapPoint &point);
    // The key frame when it is a variable of the problem being stated, else
    // null.
    KeyFrame *variableKeyFrame(Map &map, int keyFrameId);
    void addRelativePoseConstraint(KeyFrame &a, KeyFrame &b, const LinkWeights &weights, float informationScale,
                                   const util::SE3d &relative, double *robustWeight,
                                   solver::ProblemAdapter::ResidualHandle *handle);
    bool addReprojection(Map &map, const ReprojectionInput &input, solver::ProblemAdapter::ResidualHandle &handle);
    void addGravityDirectionPrior(KeyFrame &keyFrame, float weight);
    // True for fixed entries as well: a fixed key frame is still part of the problem and can be
    // the other end of a link, only its blocks are constant.
    bool isVariable(const VariableId &v) const { return variables.count(v) > 0; }
    bool isFixed(const VariableId &v) const { return working.fixed.count(v) > 0; }
    bool cameraUsesFreeIntrinsics(const Map &map, int cameraId) const;
    void rememberFreeBlock(double *values, int size, bool constant);
    bool linkWeightsUsable(const LinkWeights &weights, float a, float b, float informationScale,
                           std::array<float, 36> &u);
    void warnUnusableWeights();

    const MapOptimizerSettings settings;
    const solver::NoiseParameters noise;
    solver::ProblemAdapter::Instance instance;
    util::WarnEveryN singularWeightWarning{100};

    // The slice as completed from the map by setProblem. It supplies the entries, the fixed set,
    // the gauge key frame and the observer cap for everything stated afterwards.
    MapSlice working;
    absl::flat_hash_set<VariableId, VariableIdHash> variables;
    ProblemFacts facts;
    std::vector<ReprojectionEntry> reprojections;
    std::vector<LandmarkEntry> landmarkEntries;
    std::vector<LinkEntry> links;
    // One point's observing key frames that are variables, in ascending id
    // order, with their observations, while its reprojections are added.
    std::vector<std::pair<KeyFrame *, const Observation *>> pointObservers;
    // variableKeyFrame's answers for the problem being stated.
    absl::flat_hash_map<int, KeyFrame *> observerKeyFrames;
    // Node-based: the residual records point at these until the next problem.
    std::map<int, solver::ProblemAdapter::ProjectionFunction> projections;
    // A deque because push_back leaves the addresses of earlier elements valid; a growing vector
    // would leave the residual records with dangling pointers.
    std::deque<solver::ProblemAdapter::ResidualBlock::CameraMotion> motions;
    solver::MarginalPrior densePriorCopy;
    std::vector<double *> densePriorBlocks;
    std::vector<double *> marginalizedBlocks;
    absl::flat_hash_set<int> keptKeyFrameIds;
    // The values of the free blocks before a solve, restored when it fails.
    std::vector<std::pair<double *, int>> freeBlocks;
    std::vector<double> freeValuesBeforeSolve;
};

} // namespace slam

#endif
