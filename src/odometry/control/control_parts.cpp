/*
 * Fills the tables of builder functions through which the control gets its sensor models, back
 * ends, SLAM pipeline and sliding-window estimator. Filling a table mostly stores lambdas; a
 * component is made when its lambda is called with parameters. ControlParts::standard fills the
 * control's own builders first, then the SLAM table from the session's hooks, then the
 * sliding-window table, which takes a copy of the finished SLAM table. The two session builders
 * receive these tables as arguments and keep copies, so that the pipeline or estimator can be
 * built from them later.
 */
#include "odometry/control/control_parts.h"

#include "aft/exchange/channel_back_end.h"
#include "aft/imu/factor_merger.h"
#include "aft/marginalisation/marginalizers.h"
#include "aft/slamside/slam_side_step.h"
#include "aft/window/sync_vio.h"
#include "odometry/filtersession/session.h"
#include "odometry/windowsession/aft_session.h"
#include "odometry/windowsession/aft_session_settings.h"
#include "parameters/parameters.h"
#include "reconstruction/fusion/atlas_texturer.h"
#include "reconstruction/worker/reconstruction.h"
#include "slam/landmarks/april_tag.h"
#include "slam/optimization/bundle_adjuster.h"
#include "slam/optimization/loop_closure_optimizer.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/optimization/optimized_calibration_validator.h"
#include "slam/optimization/pose_optimizer.h"
#include "slam/pipeline/async_slam.h"
#include "slam/registration/icp.h"
#include "slam/registration/multiway_registration.h"
#include "slam/relocalization/landmark_localizer.h"

#include "util/base/error.h"

namespace odometry {

namespace {

// The ways the sliding-window culling removes a key frame, each component
// held by its function (a function must be copyable, the component is not).
aft::mapCullingHelpers::RemovalMethodBuilders keyFrameRemovalMethods() {
    namespace helpers = aft::mapCullingHelpers;
    // The table holds builders, not components. Each call of a builder makes a fresh component, so
    // the VIO culling and the SLAM side, which each get such a table, do not share one through it.
    helpers::RemovalMethodBuilders builders;
    builders.buildFactorMerger = [](const Parameters &parameters) -> helpers::RemovalMethod {
        // Copies of the returned function share this one merger, and it is destroyed with the last
        // of them.
        std::shared_ptr<helpers::FactorMerger> merger = helpers::FactorMerger::build(parameters);
        return [merger](slam::Map &map, int k, int s, int a) { return merger->merge(map, k, s, a); };
    };
    builders.buildSimpleMarginalizer = [](const Parameters &parameters) -> helpers::RemovalMethod {
        std::shared_ptr<helpers::SimpleMarginalizer> marginalizer = helpers::SimpleMarginalizer::build(parameters);
        return [marginalizer](slam::Map &map, int k, int s, int a) { return marginalizer->marginalize(map, k, s, a); };
    };
    builders.buildFullMarginalizer = [](const Parameters &parameters) {
        // Both functions below capture the same marginalizer, so resetFromMap acts on the very
        // object that marginalize uses. With one object each, a reset would not reach the one
        // doing the work.
        std::shared_ptr<helpers::FullMarginalizer> marginalizer = helpers::FullMarginalizer::build(parameters);
        helpers::FullMarginalization full;
        full.marginalize = [marginalizer](slam::Map &map, int k, int s, int a) {
            return marginalizer->marginalize(map, k, s, a);
        };
        full.resetFromMap = [marginalizer](slam::Map &map) { marginalizer->resetFromMap(map); };
        return full;
    };
    return builders;
}

// The control's own builders: the IMU anomaly filters, the magnetometer and
// barometer models and the two back ends.
ControlParts standardControlBuilders() {
    ControlParts parts;
    parts.buildImuAnomalyFilter = [](double threshold, int count) {
        // The check must come before the cast to size_t, where -1 would become the largest value
        // the type holds. A count of 0 passes.
        if (count < 0) util::throwError("An IMU anomaly filter cannot hold back %d samples.", count);
        return ImuAnomalyFilter::build(threshold, static_cast<std::size_t>(count));
    };
    parts.buildMagnetometerState = [](const Parameters &parameters) { return MagnetometerState::build(parameters); };
    parts.buildBarometer = [](const Parameters &parameters, bool useAhrs) {
        return Barometer::build(parameters, useAhrs);
    };
    parts.buildFilterSession = [](const Parameters &parameters, Barometer *barometer,
                                  const slam::SlamParts &slamParts) {
        // The table is captured by copy because slamParts is only a reference to the caller's
        // table, and the session may run this function after the call has returned. The barometer
        // stays a plain pointer, so the caller must keep it alive.
        return Session::build(parameters, barometer, [slamParts](const Parameters &sessionParameters) {
            // The table is checked against the parameters the session passes in, just before the
            // pipeline is built from it. A table that is never used to build a pipeline is not
            // checked here.
            slam::requireParts(sessionParameters, slamParts);
            return slam::AsyncSlam::build(sessionParameters, slamParts, slamParts.sessionHasMapperCallback);
        });
    };
    parts.rebuildFilterSession = [](std::unique_ptr<EkfBackEnd> old, Barometer *barometer, bool keepPose) {
        // The move hands the old session over for good; the caller's pointer is empty afterwards.
        return Session::resetFrom(std::move(old), barometer, keepPose);
    };
    // The sliding-window session builds its estimator from the SLAM and
    // sliding-window tables it is given.
    parts.buildSlidingWindowSession = [](const Parameters &parameters, const slam::SlamParts &slamParts,
                                         const aft::SlidingWindowParts &slidingWindowParts) {
        // The estimator is built at the first sample; a part it will need is
        // refused now, when the session is.
        if (AftSessionSettings::fromParameters(parameters).useSlam && !slidingWindowParts.buildSlamBackEnd) {
            // Only a session with useSlam needs this builder. With SLAM off, a table without it is
            // accepted.
            slam::throwMissingPart(aft::partName::SLAM_BACK_END);
        }
        // Both tables are copied into the function, since it outlives the references given to this
        // call.
        return AftSession::build(parameters, [slamParts, slidingWindowParts](const Parameters &sessionParameters,
                                                                             slam::DebugPublisher *vioSide,
                                                                             slam::DebugPublisher *slamSide) {
            // The braces keep the order of the two publishers: VIO side first, SLAM side second.
            return aft::SyncVio::build(sessionParameters, {vioSide, slamSide}, slamParts, slidingWindowParts);
        });
    };
    parts.rebuildSlidingWindowSession = [](std::unique_ptr<BackEnd> old) {
        return AftSession::resetFrom(std::move(old));
    };
    return parts;
}

// The SLAM pipeline's parts this build has, with the session's hooks: the
// optimisers, point-cloud and multi-way registration, AprilTag landmarks, the
// landmark localiser, dense reconstruction (textured from the key frames'
// colour images) and the online calibration validator.
slam::SlamParts standardSlamParts(const ControlSessionHooks &session) {
    slam::SlamParts parts;
    parts.buildMapper = session.buildMapper;
    // The flag travels in the table because buildFilterSession reads it from there and passes it
    // to AsyncSlam::build.
    parts.sessionHasMapperCallback = session.hasMapperCallback;
    parts.reportSaveFailure = session.reportSaveFailure;
    parts.buildBundleAdjuster = [](const Parameters &parameters) { return slam::BundleAdjuster::build(parameters); };
    parts.buildPoseOptimizer = [](const Parameters &parameters) { return slam::PoseOptimizer::build(parameters); };
    parts.buildLoopClosureOptimizer = [](slam::Deduplicator &deduplicator, const Parameters &parameters,
                                         slam::DebugPublisher *debugPublisher) {
        return slam::LoopClosureOptimizer::build(deduplicator, parameters, debugPublisher);
    };
    // Kept in a local because it is used twice: as the table's own ICP builder and inside
    // multi-way registration, which thus runs the same ICP.
    const auto buildIcp = [](const Parameters &parameters, slam::MapSearch &mapSearch) {
        return slam::ICP::build(parameters, mapSearch);
    };
    parts.buildIcp = buildIcp;
    parts.buildCalibrationValidator = [](const Parameters &parameters) {
        return slam::OptimizedCalibrationValidator::build(parameters);
    };
    parts.buildLandmarkLocalizer = [](const ParametersSlam &parameters,
                                      slam::LoopClosureOptimizer &loopClosureOptimizer) {
        return slam::LandmarkLocalizer::build(parameters, loopClosureOptimizer);
    };
    // The map optimiser chooses its problem adapter from the parameters
    // (type 0); the AprilTag component and multi-way registration use it.
    const auto buildMapOptimizer = [](const Parameters &parameters) {
        return slam::MapOptimizer::build(parameters, 0);
    };
    parts.buildMapOptimizer = buildMapOptimizer;
    // Registration gets a finished map optimiser, made anew for each call, but only the builder of
    // the ICP: that one also needs a MapSearch, which is not at hand here.
    parts.buildMultiwayRegistration = [buildIcp, buildMapOptimizer](const Parameters &parameters) {
        return slam::MultiwayRegistration::build(parameters, buildMapOptimizer(parameters), buildIcp);
    };
    // The optimiser builder is the caller's argument, not the local of the same name above, which
    // this lambda does not capture.
    parts.buildAprilTag = [](const Parameters &parameters, slam::DebugPublisher *debugPublisher,
                             const slam::AprilTag::MapOptimizerBuilder &buildMapOptimizer) {
        return slam::AprilTag::build(parameters, debugPublisher, buildMapOptimizer);
    };
    parts.buildReconstruction = [](const ParametersSlam &slam) {
        // The texturer is passed as a function, so the reconstruction decides when to call it.
        return reconstruction::Reconstruction::create(slam, reconstruction::createAtlasTexturer);
    };
    return parts;
}

// The sliding-window estimator's components. Its SLAM side runs the step
// over copies of the SLAM table and of this one, so it is registered last.
aft::SlidingWindowParts standardSlidingWindowParts(const slam::SlamParts &slamTable) {
    aft::SlidingWindowParts parts;
    parts.buildKeyFrameCreator = [](unsigned &nextMapPointId, const Parameters &parameters, bool isVioSide,
                                    slam::DebugPublisher *debugPublisher) {
        return aft::KeyFrameCreator::build(nextMapPointId, parameters, isVioSide, debugPublisher);
    };
    parts.buildAbsolutePoseAligner = [](const Parameters &parameters) {
        return aft::AbsolutePoseAligner::build(parameters);
    };
    parts.addAbsolutePoseSample = aft::addAbsolutePoseSample;
    parts.buildVioMapCulling = [](const Parameters &parameters, const aft::VariableIdSet *shared) {
        return aft::VioMapCulling::build(parameters, shared, keyFrameRemovalMethods());
    };
    aft::SlamSideParts slamSide;
    slamSide.slam = slamTable;
    // This copy is taken before buildSlamBackEnd is set below, so the SLAM side's table lacks that
    // builder and does not contain itself. A builder added after this line would be missing from
    // the SLAM side, so new ones belong above it.
    slamSide.slidingWindow = parts;
    // A second call, so the SLAM side has removal builders of its own, apart from those the VIO
    // culling makes for itself.
    slamSide.removalMethods = keyFrameRemovalMethods();
    parts.buildSlamBackEnd = aft::backEndBuilder(aft::syncSlamBuilder(slamSide));
    return parts;
}

} // namespace

ControlParts ControlParts::standard(const ControlSessionHooks &session) {
    ControlParts parts = standardControlBuilders();
    parts.slam = standardSlamParts(session);
    // Must follow the line above: the SLAM table is copied here, and an empty one would leave the
    // sliding-window SLAM side without optimisers, ICP or the session's hooks.
    parts.slidingWindow = standardSlidingWindowParts(parts.slam);
    return parts;
}

} // namespace odometry
