#include "aft/marginalisation/gauge_free_prior.h"
#include "aft/marginalisation/key_frame_removal_settings.h"
#include "aft/marginalisation/marginal_prior_finalisation.h"
#include "aft/marginalisation/marginalizers.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/optimization/map_optimizer.h"
#include "util/base/error.h"

#include <vector>

namespace aft::mapCullingHelpers {
namespace {

class SimpleMarginalizerImpl final : public SimpleMarginalizer {
public:
    explicit SimpleMarginalizerImpl(const odometry::Parameters &parameters)
        : settings(readMarginalizerSettings(parameters)),
          optimizer(slam::MapOptimizer::build(parameters, OWN_SOLVER_ADAPTER_TYPE)) {}

    bool marginalize(slam::Map &map, int keyFrameId, int successorId, int) override {
        // Asked before the members holding the last prior are overwritten.
        const bool gaugeFree = settings.gaugeFreePrior && !sliceHoldsGauge(map, keyFrameId, successorId);
        gaugeFreeNow = gaugeFree;
        // The successor leads the slice, so it is what the prior is kept over.
        builder->reset(map).addFixedCameras().addKeyFrame(successorId).addKeyFrame(keyFrameId).build(slice);
        keep = {{slam::VariableId::KEY_FRAME, successorId}};
        // The successor's own priors stay with it in the window.
        if (!optimizer->marginalize(map, slice, keep, settings.marginalizationEpsilon, prior,
                                    slam::MapOptimizer::KeptPriors::LEFT_OUT)) {
            util::warn("unexpected permanent marginalization failure\n");
            return false;
        }
        // The damping is information about the successor centred where it
        // sits now; the oldest key frame's link passes all of it on to the
        // next prior, and marginalisation after marginalisation it builds up
        // into a prior that holds the window away from where its factors put
        // it. So the prior is the undamped marginal, the damped one only
        // telling the scale below which the difference is rounding, and
        // standing in when the undamped one cannot be had.
        if (undampedPriorOf(map)) {
            prior = undampedPrior;
        } else {
            if (gaugeFree) conditionOnGauge(prior, settings.marginalizationEpsilon);
            // Finalised before the map's prior is touched, so that a prior the
            // finalisation refuses leaves the old one in place.
            if (!finalizeMarginalPrior(prior)) return false;
        }
        map.removeKeyFrame(keyFrameId, false);
        map.clearDensePrior();
        map.setDensePrior(prior, keep);
        return true;
    }

private:
    bool undampedPriorOf(slam::Map &map) {
        if (!optimizer->marginalize(map, slice, keep, 0.0f, undampedPrior, slam::MapOptimizer::KeptPriors::LEFT_OUT)) {
            return false;
        }
        const double level = roundingLevel();
        if (gaugeFreeNow) conditionOnGauge(undampedPrior, 0.0);
        return finalizeSemidefiniteMarginalPrior(undampedPrior, level);
    }

    // Information the elimination cannot resolve: a share (a little above
    // double precision) of what the factors put on the successor before
    // elimination, which the damping's share of the damped marginal shows.
    double roundingLevel() const {
        const double damping = settings.marginalizationEpsilon;
        if (!(damping > 0)) return 0.0;
        const Eigen::VectorXd share = prior.matrix.diagonal() - undampedPrior.matrix.diagonal();
        return ROUNDING_SHARE * share.cwiseAbs().maxCoeff() / damping;
    }

    static constexpr double ROUNDING_SHARE = 1e-13;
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
        const slam::MarginalPrior &current = map.densePrior();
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
    slam::MarginalPrior prior;
    slam::MarginalPrior undampedPrior;
    bool gaugeFreeNow = false;
};

} // namespace

SimpleMarginalizer::~SimpleMarginalizer() = default;

std::unique_ptr<SimpleMarginalizer> SimpleMarginalizer::build(const odometry::Parameters &parameters) {
    return std::make_unique<SimpleMarginalizerImpl>(parameters);
}

} // namespace aft::mapCullingHelpers
