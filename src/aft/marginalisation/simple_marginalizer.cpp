#include "aft/marginalisation/key_frame_removal_settings.h"
#include "aft/marginalisation/marginalizers.h"
#include "aft/marginalisation/undamped_marginal.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/optimization/map_optimizer.h"
#include "solver/marginalisation/gauge_free_prior.h"
#include "solver/marginalisation/marginal_prior_finalisation.h"
#include "util/base/error.h"

#include <vector>

namespace aft::mapCullingHelpers {
namespace {

// Both key frames of the slice see a point that is eliminated with k.
constexpr int SHARED_BY = 2;

class SimpleMarginalizerImpl final : public SimpleMarginalizer {
public:
    explicit SimpleMarginalizerImpl(const odometry::Parameters &parameters)
        : settings(readMarginalizerSettings(parameters)),
          optimizer(slam::MapOptimizer::build(parameters, OWN_SOLVER_ADAPTER_TYPE)) {}

    bool marginalize(slam::Map &map, int keyFrameId, int successorId, int) override {
        // Asked before the members holding the last prior are overwritten.
        const bool gaugeFree = settings.gaugeFreePrior && !sliceHoldsGauge(map, keyFrameId, successorId);
        // The successor leads the slice, so it is what the prior is kept over.
        builder->reset(map).addFixedCameras().addKeyFrame(successorId).addKeyFrame(keyFrameId);
        // A point of k that s also sees tells their relative pose, which the
        // IMU factor alone leaves loose in scale, tilt and velocity. Such a
        // point is eliminated with k from its two observations here; its
        // other observers keep it in the window.
        if (settings.mapPoints) builder->addMapPointsOfKeyFrame(keyFrameId).pruneMapPoints(SHARED_BY);
        builder->build(slice);
        keep = {{slam::VariableId::KEY_FRAME, successorId}};
        // The successor's own priors stay with it in the window.
        if (!optimizer->marginalize(map, slice, keep, settings.marginalizationEpsilon, prior,
                                    slam::MapOptimizer::KeptPriors::LEFT_OUT)) {
            util::warn("unexpected permanent marginalization failure\n");
            return false;
        }
        // Undamped where that can be had (see undamped_marginal.h); the
        // damped marginal stands in for a successor its factors leave
        // undetermined.
        const auto condition = [gaugeFree](solver::MarginalPrior &p) {
            if (gaugeFree) conditionOnGauge(p, 0.0);
        };
        if (undampedMarginalPrior(*optimizer, map, slice, keep, slam::MapOptimizer::KeptPriors::LEFT_OUT, prior,
                                  settings.marginalizationEpsilon, undampedPrior, condition)) {
            prior = undampedPrior;
        } else {
            if (gaugeFree) conditionOnGauge(prior, settings.marginalizationEpsilon);
            // Finalised before the map's prior is touched, so that a prior the
            // finalisation refuses leaves the old one in place.
            if (!finalizeMarginalPrior(prior)) return false;
        }
        // The prior holds s's observations of the eliminated points now.
        for (const slam::VariableId &v : slice.entries) {
            if (v.kind == slam::VariableId::MAP_POINT) map.removeObservation(successorId, v.id);
        }
        map.removeKeyFrame(keyFrameId, false);
        map.clearDensePrior();
        map.setDensePrior(prior, keep);
        return true;
    }

private:
    // Whether a factor says where the window sits in the world: a pose prior
    // of k (in the slice) or of s (which keeps it in the window), or a prior
    // over k that this marginaliser did not leave (one set from outside may
    // have been fixed by absolute poses).
    bool sliceHoldsGauge(const slam::Map &map, int keyFrameId, int successorId) const {
        for (int id : {keyFrameId, successorId}) {
            for (const slam::KeyFramePrior &p : map.keyFramePriors(id)) {
                if (p.kind == slam::KeyFramePrior::ABSOLUTE_POSE || p.kind == slam::KeyFramePrior::ODOMETRY_POSE)
                    return true;
            }
        }
        if (!map.hasDensePrior()) return false;
        const solver::MarginalPrior &current = map.densePrior();
        const bool leftHere = map.densePriorVariables() == keep && current.form == prior.form &&
                              sameValues(current.linearizationPoint, prior.linearizationPoint) &&
                              sameValues(current.matrix, prior.matrix) && sameValues(current.vector, prior.vector);
        return !leftHere;
    }

    template <class M>
    static bool sameValues(const M &a, const M &b) {
        return a.rows() == b.rows() && a.cols() == b.cols() && a == b;
    }

    const MarginalizerSettings settings;
    const std::unique_ptr<slam::MapOptimizer> optimizer;
    std::vector<slam::VariableId> keep;
    slam::MapSlice slice;
    const std::unique_ptr<slam::MapSlice::Builder> builder = slam::MapSlice::builder();
    solver::MarginalPrior prior;
    solver::MarginalPrior undampedPrior;
};

} // namespace

SimpleMarginalizer::~SimpleMarginalizer() = default;

std::unique_ptr<SimpleMarginalizer> SimpleMarginalizer::build(const odometry::Parameters &parameters) {
    return std::make_unique<SimpleMarginalizerImpl>(parameters);
}

} // namespace aft::mapCullingHelpers
