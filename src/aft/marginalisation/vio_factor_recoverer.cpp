/*
 * Copies a slice of the map, optionally optimises the copy, marginalises it down to two key frames
 * and converts the resulting prior into a 26-row factor. A recovery runs in a fixed order: copy,
 * unscale the older factors, optimise, read the pose, marginalise, convert, rescale. The optimiser
 * is built once from adjusted parameters, while the copy, the prior and the list of kept key
 * frames are members that later calls reuse. The debug view reads the same members, so it shows
 * the state the last recovery left behind.
 */
#include "aft/marginalisation/vio_factor_recoverer.h"

#include "aft/marginalisation/key_frame_removal_settings.h"
#include "aft/marginalisation/vio_factor_conversion.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/records/debug_publisher.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace aft::mapCullingHelpers {
namespace {

constexpr std::uint32_t DEBUG_KEY_FRAME = 256;
constexpr std::uint32_t DEBUG_FACTOR_END = 64;
constexpr std::uint32_t DEBUG_MAP_POINT = 1024;
// Keeps the copy's key frames apart from the map's own in a shared view.
constexpr std::int32_t DEBUG_ID_OFFSET = 100000;

// Scales the whole residual, matrix and offset alike, so its zero stays where it was and the cost
// changes by the square of `scale`: a scale of 2 makes the cost four times as large.
void scaleFactor(slam::VioFactorPayload &factor, double scale) {
    for (double &x : factor.sqrtInformation) x *= scale;
    for (double &x : factor.offset) x *= scale;
}

// The result points into `map`, so it is valid only while that key frame's storage lives. The
// velocity pointer stands for the whole nine-value block, which relies on the biases following the
// velocity directly in memory.
VioFactorKeyFrame blocksOf(slam::Map &map, int id) {
    slam::KeyFrame &k = map.keyFrame(id, true);
    return {k.pose.translationData(), k.pose.rotationData(), map.speedAndBias(id).velocity.data()};
}

class VioFactorRecovererImpl final : public VioFactorRecoverer {
public:
    explicit VioFactorRecovererImpl(const odometry::Parameters &parameters)
        : settings(readVioFactorRecovererSettings(parameters)), optimizer(buildOptimizer(parameters, settings)) {}

    bool recover(const slam::Map &map, const slam::MapSlice &slice, int olderId, int newerId,
                 slam::VioFactorPayload &factor, util::SE3d *pose, bool optimizeFirst) override {
        // Newer first: the prior's columns follow this order, and vioFactorFromPrior expects the
        // newer key frame's 15 columns before the older's.
        keptKeyFrames = {{slam::VariableId::KEY_FRAME, newerId}, {slam::VariableId::KEY_FRAME, olderId}};
        if (!copy) copy = slam::Map::build();
        slice.copyInto(map, *copy);
        // Set before the steps that can fail, so publishDebug also shows the copy of a failed
        // recovery.
        recovered = true;

        // Factors leave this method multiplied by `scale`. Those already in the slice are divided
        // by it first, so a factor absorbed into a longer one is not scaled twice. With an
        // uncertaintyScale of 0.5 the scale is 2: old factors are halved, and the new one is
        // doubled once.
        const double scale = 4.0 * double(settings.uncertaintyScale);
        for (slam::KeyFrame &k : copy->keyFrames()) {
            if (!k.previous) continue;
            slam::OdometryLink *link = copy->findOdometryLink(k.previous->id, k.id);
            if (link && link->kind == slam::OdometryLink::VIO_FACTOR) scaleFactor(link->vioFactor, 1.0 / scale);
        }

        if (optimizeFirst) {
            // The caller's slice is const and is used again for the marginalisation, so the gauge
            // is changed on a copy.
            sliceCopy = slice;
            sliceCopy.gaugeKeyFrameId = olderId;
            sliceCopy.inertialGauge = false;
            if (optimizer->optimize(*copy, sliceCopy) == 2) return false;
        }
        if (pose) *pose = copy->keyFrame(newerId, true).pose;

        if (!optimizer->marginalize(*copy, slice, keptKeyFrames, settings.marginalizationEpsilon, prior,
                                    slam::MapOptimizer::KeptPriors::INCLUDED))
            return false;
        // Starts from the caller's payload and is assigned back only at the end, so a failed
        // conversion leaves `factor` untouched.
        slam::VioFactorPayload built = factor;
        // The prior is linearised at the copy's values, so the reference blocks must come from the
        // copy too, not from the caller's map.
        if (!vioFactorFromPrior(blocksOf(*copy, olderId), blocksOf(*copy, newerId), prior, built)) return false;
        scaleFactor(built, scale);
        factor = built;
        return true;
    }

    void publishDebug(slam::DebugPublisher &view) override {
        if (!recovered) return;
        for (const slam::KeyFrame &k : copy->keyFrames()) {
            std::uint32_t flags = DEBUG_KEY_FRAME;
            for (const slam::VariableId &v : keptKeyFrames) {
                if (v.id == k.id) flags |= DEBUG_FACTOR_END;
            }
            // The subtraction is done unsigned so that it wraps instead of overflowing a signed
            // integer; id 7 becomes -99993.
            const auto id = static_cast<std::int32_t>(static_cast<std::uint32_t>(k.id) -
                                                      static_cast<std::uint32_t>(DEBUG_ID_OFFSET));
            view.addKeyFrame(id, k.time, k.pose.matrix(), flags);
        }
        for (const slam::MapPoint &point : copy->mapPoints())
            view.addMapPoint(point.id, point.position, DEBUG_MAP_POINT);
    }

private:
    static std::unique_ptr<slam::MapOptimizer> buildOptimizer(const odometry::Parameters &parameters,
                                                              const VioFactorRecovererSettings &settings) {
        // The iteration count and initial damping are overridden on a copy, so other users of the
        // parameters keep their own.
        odometry::Parameters own = parameters;
        own.slam.mapOptimizerIterations = settings.iterations;
        own.slam.mapOptimizerInitialLambda = settings.initialDamping;
        return slam::MapOptimizer::build(own, OWN_SOLVER_ADAPTER_TYPE);
    }

    // Must stay declared before `optimizer`: members are initialised in declaration order, and
    // buildOptimizer reads these settings.
    const VioFactorRecovererSettings settings;
    const std::unique_ptr<slam::MapOptimizer> optimizer;
    std::vector<slam::VariableId> keptKeyFrames;
    solver::MarginalPrior prior;
    slam::MapSlice sliceCopy;
    std::unique_ptr<slam::Map> copy;
    bool recovered = false;
};

} // namespace

VioFactorRecoverer::~VioFactorRecoverer() = default;

std::unique_ptr<VioFactorRecoverer> VioFactorRecoverer::build(const odometry::Parameters &parameters) {
    return std::make_unique<VioFactorRecovererImpl>(parameters);
}

} // namespace aft::mapCullingHelpers
