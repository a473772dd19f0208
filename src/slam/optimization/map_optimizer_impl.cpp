/*
 * Turns a map slice into a solver problem, runs it and reports which of its residuals fit. The
 * methods optimize, marginalize and evaluateJacobian each state a problem through setProblem. The
 * classifying methods then walk the recorded entries and ask the adapter for the cost behind each
 * handle, so they judge whichever problem was stated last. The solver works directly on the map's
 * arrays, so these must stay in place while the problem is in use.
 */
#include "slam/optimization/map_optimizer_impl.h"

#include <algorithm>

namespace slam {

MapOptimizerImpl::MapOptimizerImpl(const odometry::Parameters &parameters, int adapterType)
    : settings(readMapOptimizerSettings(parameters)), noise(parameters),
      instance(solver::ProblemAdapter::build(parameters, adapterType)) {
    if (settings.vioAbsolutePriorDisabledByAnchors()) {
        util::warn("Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, -useLandmarks\n");
    }
}

std::unique_ptr<MapOptimizer> MapOptimizer::build(const odometry::Parameters &parameters, int adapterType) {
    return std::make_unique<MapOptimizerImpl>(parameters, adapterType);
}

std::int32_t MapOptimizerImpl::optimize(Map &map, const MapSlice &slice) {
    setProblem(map, slice, nullptr);
    // A failed solve may leave half-updated or non-finite values in the map's
    // own arrays: keep a copy to put back.
    freeValuesBeforeSolve.clear();
    // The blocks are saved end to end and put back in the same order: with sizes 3 and 4, the
    // second starts at offset 3 of 7 values.
    for (const auto &[values, size] : freeBlocks)
        freeValuesBeforeSolve.insert(freeValuesBeforeSolve.end(), values, values + size);
    const std::int32_t status = adapter().solve(settings.iterations, settings.initialDamping);
    if (status != 0 && status != 1) {
        const double *saved = freeValuesBeforeSolve.data();
        for (const auto &[values, size] : freeBlocks) {
            std::copy(saved, saved + size, values);
            saved += size;
        }
        return 2;
    }
    adapter().refresh();
    return status;
}

bool MapOptimizerImpl::marginalize(Map &map, const MapSlice &slice, const std::vector<VariableId> &keep, float damping,
                                   solver::MarginalPrior &prior, KeptPriors keptPriors) {
    // Filled before setProblem, which is handed a pointer to this set.
    keptKeyFrameIds.clear();
    for (const VariableId &v : keep) {
        if (v.kind == VariableId::KEY_FRAME) keptKeyFrameIds.insert(v.id);
    }
    setProblem(map, slice, &keptKeyFrameIds, keptPriors);
    marginalizedBlocks.clear();
    for (const VariableId &v : keep) {
        // Only key frames can be kept; another kind of variable is an internal error.
        if (v.kind != VariableId::KEY_FRAME) util::throwInternalError(1073);
        KeyFrame &k = map.keyFrame(v.id, true);
        marginalizedBlocks.push_back(k.pose.translationData());
        marginalizedBlocks.push_back(k.pose.rotationData());
        // The speed and bias block is named by the address of its velocity, and listed only where
        // the key frame has one.
        if (map.hasSpeedAndBias(k.id)) marginalizedBlocks.push_back(map.speedAndBias(k.id).velocity.data());
    }
    return adapter().marginalize(marginalizedBlocks, damping, prior);
}

// Twice the cost over the number of residual components is compared with the squared threshold. At
// a threshold of 3, a cost of 10 gives 10 > 9 without depth, an outlier, but 20 / 3 = 6.7 with
// depth, an inlier.
bool MapOptimizerImpl::isReprojectionOutlier(const ReprojectionEntry &e) {
    const float t = settings.outlierThreshold * settings.outlierThreshold;
    const double cost = adapter().residualBlockCost(e.handle);
    const double size = e.withDepth ? 3.0 : 2.0;
    return 2.0 * cost / size > double(t);
}

void MapOptimizerImpl::classifyReprojections(const Map &map, const ReprojectionCallback &callback) {
    for (const ReprojectionEntry &e : reprojections) {
        if (!map.findKeyFrame(e.keyFrameId, true) || !map.hasObservation(e.keyFrameId, e.mapPointId)) continue;
        callback(e.keyFrameId, e.mapPointId, e.cameraId, isReprojectionOutlier(e));
    }
}

void MapOptimizerImpl::forEachReprojectionOutlier(const Map &map, const OutlierCallback &callback) {
    // The cost first: the map's hashed look-ups of the many inliers took a
    // large share of each window adjustment.
    for (const ReprojectionEntry &e : reprojections) {
        if (!isReprojectionOutlier(e)) continue;
        // Looked up just before each callback, since an earlier callback may have removed the
        // observation.
        if (!map.findKeyFrame(e.keyFrameId, true) || !map.hasObservation(e.keyFrameId, e.mapPointId)) continue;
        callback(e.keyFrameId, e.mapPointId, e.cameraId);
    }
}

void MapOptimizerImpl::classifyOdometryLinks(const Map &, const LinkCallback &callback) {
    for (const LinkEntry &e : links) {
        const double cost = adapter().residualBlockCost(e.handle);
        // At a limit of 10 a cost of 5 is still valid. A NaN cost fails the comparison, which
        // makes the link invalid.
        callback(e.fromId, e.toId, double(settings.linkValidityLimit) >= 2.0 * cost);
    }
}

void MapOptimizerImpl::classifyLandmarkObservations(const Map &map, const LandmarkCallback &callback) {
    const float t = settings.outlierThreshold * settings.outlierThreshold;
    for (const LandmarkEntry &e : landmarkEntries) {
        if (!map.findKeyFrame(e.keyFrameId, true) ||
            !map.hasLandmarkObservation(e.keyFrameId, e.landmarkId, e.cameraId)) {
            continue;
        }
        bool outlier = false;
        // One handle over the threshold marks the whole observation as an outlier.
        for (solver::ProblemAdapter::ResidualHandle handle : e.handles) {
            if (adapter().residualBlockCost(handle) > double(t)) outlier = true;
        }
        callback(e.keyFrameId, e.landmarkId, e.cameraId, outlier);
    }
}

double MapOptimizerImpl::evaluateJacobian(Map &map, const MapSlice &slice, Eigen::MatrixXd *jacobian,
                                          Eigen::VectorXd *residual, Eigen::MatrixXd *hessian,
                                          Eigen::VectorXd *gradient) {
    setProblem(map, slice, nullptr);
    return adapter().evaluateJacobian(jacobian, residual, hessian, gradient);
}

} // namespace slam
