#include "aft/marginalisation/key_frame_removal_settings.h"
#include "aft/marginalisation/marginalizers.h"
#include "aft/marginalisation/undamped_marginal.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/optimization/map_optimizer.h"
#include "solver/marginalisation/gauge_free_prior.h"
#include "solver/marginalisation/marginal_prior_finalisation.h"
#include "util/base/error.h"

#include <Eigen/Core>

#include <array>
#include <cstddef>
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
        // k goes back where the window had it before anything below returns.
        FirstEstimate firstEstimate(settings.firstEstimates ? &map : nullptr, keyFrameId);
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
        firstEstimate.restore();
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
    // While alive, holds k at the linearisation point of the map's prior when
    // that prior is over k alone. The prior's Jacobians were taken there; k's
    // other factors taken where the window has since moved it would pair two
    // linearisations of one key frame, whose mismatch the Schur complement
    // passes on as information that no measurement gave (about the heading
    // and position in particular), prior after prior. As k is eliminated, the
    // marginal on s does not depend on where k stands to first order.
    class FirstEstimate {
    public:
        FirstEstimate(slam::Map *map, int k) {
            if (!map || !map->hasDensePrior()) return;
            const std::vector<slam::VariableId> &over = map->densePriorVariables();
            if (over.size() != 1 || over[0].kind != slam::VariableId::KEY_FRAME || over[0].id != k) return;
            const Eigen::VectorXd &x0 = map->densePrior().linearizationPoint;
            slam::KeyFrame &keyFrame = map->keyFrame(k, false);
            double *speedBias = map->hasSpeedAndBias(k) ? map->speedAndBias(k).velocity.data() : nullptr;
            if (x0.size() != (speedBias ? 16 : 7)) return;
            blocks = {keyFrame.pose.translationData(), keyFrame.pose.rotationData(), speedBias};
            for (int i = 0; i < x0.size(); ++i) {
                double &value = at(i);
                saved[std::size_t(i)] = value;
                value = x0(i);
            }
            size = int(x0.size());
        }
        ~FirstEstimate() { restore(); }
        void restore() {
            for (int i = 0; i < size; ++i) at(i) = saved[std::size_t(i)];
            size = 0;
        }
        FirstEstimate(const FirstEstimate &) = delete;
        FirstEstimate &operator=(const FirstEstimate &) = delete;

    private:
        // Position (3), orientation (4), velocity and biases (9).
        double &at(int i) { return i < 3 ? blocks[0][i] : i < 7 ? blocks[1][i - 3] : blocks[2][i - 7]; }

        std::array<double *, 3> blocks{};
        std::array<double, 16> saved{};
        int size = 0;
    };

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
