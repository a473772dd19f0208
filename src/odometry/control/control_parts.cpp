#include "odometry/control/control_parts.h"

#include "aft/exchange/back_end.h"
#include "aft/imu/factor_merger.h"
#include "aft/marginalisation/marginalizers.h"
#include "aft/slamside/sync_slam_step.h"
#include "aft/window/sync_vio.h"
#include "odometry/backend/aft_output_converter.h"
#include "odometry/backend/aft_session.h"
#include "odometry/backend/session.h"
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
    helpers::RemovalMethodBuilders builders;
    builders.buildFactorMerger = [](const Parameters &parameters) -> helpers::RemovalMethod {
        std::shared_ptr<helpers::FactorMerger> merger = helpers::FactorMerger::build(parameters);
        return [merger](slam::Map &map, int k, int s, int a) { return merger->merge(map, k, s, a); };
    };
    builders.buildSimpleMarginalizer = [](const Parameters &parameters) -> helpers::RemovalMethod {
        std::shared_ptr<helpers::SimpleMarginalizer> marginalizer = helpers::SimpleMarginalizer::build(parameters);
        return [marginalizer](slam::Map &map, int k, int s, int a) { return marginalizer->marginalize(map, k, s, a); };
    };
    builders.buildFullMarginalizer = [](const Parameters &parameters) {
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

} // namespace

ControlParts ControlParts::standard(const ControlSessionHooks &session) {
    ControlParts parts;
    parts.slam.buildMapper = session.buildMapper;
    parts.slam.sessionHasMapperCallback = session.hasMapperCallback;
    parts.slam.reportSaveFailure = session.reportSaveFailure;
    parts.buildImuAnomalyFilter = [](double threshold, int count) {
        if (count < 0) util::throwError("An IMU anomaly filter cannot hold back %d samples.", count);
        return ImuAnomalyFilter::build(threshold, static_cast<std::size_t>(count));
    };
    parts.buildMagnetometerState = [](const Parameters &parameters) { return MagnetometerState::build(parameters); };
    parts.buildBarometer = [](const Parameters &parameters, bool useAhrs) {
        return Barometer::build(parameters, useAhrs);
    };
    parts.buildFilterSession = [](const Parameters &parameters, Barometer *barometer,
                                  const slam::SlamParts &slamParts) {
        return Session::build(parameters, barometer, [slamParts](const Parameters &sessionParameters) {
            slam::requireParts(sessionParameters, slamParts);
            return slam::AsyncSlam::build(sessionParameters, slamParts, slamParts.sessionHasMapperCallback);
        });
    };
    parts.rebuildFilterSession = [](std::unique_ptr<EkfBackEnd> old, Barometer *barometer, bool keepPose) {
        return Session::resetFrom(std::move(old), barometer, keepPose);
    };
    // The SLAM pipeline's parts this build has: the optimisers, point-cloud
    // and multi-way registration, AprilTag landmarks, the landmark localiser,
    // dense reconstruction (textured from the key frames' colour images) and the online calibration validator.
    parts.slam.buildBundleAdjuster = [](const Parameters &parameters) {
        return slam::BundleAdjuster::build(parameters);
    };
    parts.slam.buildPoseOptimizer = [](const Parameters &parameters) { return slam::PoseOptimizer::build(parameters); };
    parts.slam.buildLoopClosureOptimizer = [](slam::Deduplicator &deduplicator, const Parameters &parameters,
                                              slam::DebugPublisher *debugPublisher) {
        return slam::LoopClosureOptimizer::build(deduplicator, parameters, debugPublisher);
    };
    const auto buildIcp = [](const Parameters &parameters, slam::MapSearch &mapSearch) {
        return slam::ICP::build(parameters, mapSearch);
    };
    parts.slam.buildIcp = buildIcp;
    parts.slam.buildCalibrationValidator = [](const Parameters &parameters) {
        return slam::OptimizedCalibrationValidator::build(parameters);
    };
    parts.slam.buildLandmarkLocalizer = [](const ParametersSlam &parameters,
                                           slam::LoopClosureOptimizer &loopClosureOptimizer) {
        return slam::LandmarkLocalizer::build(parameters, loopClosureOptimizer);
    };
    // The map optimiser chooses its problem adapter from the parameters
    // (type 0); the AprilTag component and multi-way registration use it.
    const auto buildMapOptimizer = [](const Parameters &parameters) {
        return slam::MapOptimizer::build(parameters, 0);
    };
    parts.slam.buildMapOptimizer = buildMapOptimizer;
    parts.slam.buildMultiwayRegistration = [buildIcp, buildMapOptimizer](const Parameters &parameters) {
        return slam::MultiwayRegistration::build(parameters, buildMapOptimizer(parameters), buildIcp);
    };
    parts.slam.buildAprilTag = [](const Parameters &parameters, slam::DebugPublisher *debugPublisher,
                                  const slam::AprilTag::MapOptimizerBuilder &buildMapOptimizer) {
        return slam::AprilTag::build(parameters, debugPublisher, buildMapOptimizer);
    };
    parts.slam.buildReconstruction = [](const ParametersSlam &slam) {
        return reconstruction::Reconstruction::create(slam, reconstruction::createAtlasTexturer);
    };
    // The sliding-window back end: its session, which builds the estimator
    // from the SLAM and sliding-window tables it is given, and the
    // estimator's components.
    parts.buildSlidingWindowSession = [](const Parameters &parameters, const slam::SlamParts &slamParts,
                                         const aft::SlidingWindowParts &slidingWindowParts) {
        // The estimator is built at the first sample; a part it will need is
        // refused now, when the session is.
        if (parameters.slam.useSlam && !slidingWindowParts.buildSlamBackEnd) {
            slam::throwMissingPart(aft::partName::SLAM_BACK_END);
        }
        return AftSession::build(parameters, [slamParts, slidingWindowParts](const Parameters &sessionParameters,
                                                                             slam::DebugPublisher *vioSide,
                                                                             slam::DebugPublisher *slamSide) {
            return aft::SyncVio::build(sessionParameters, {vioSide, slamSide}, slamParts, slidingWindowParts);
        });
    };
    parts.rebuildSlidingWindowSession = [](std::unique_ptr<BackEnd> old) {
        return AftSession::resetFrom(std::move(old));
    };
    parts.slidingWindow.buildKeyFrameCreator = [](unsigned &nextMapPointId, const Parameters &parameters,
                                                  bool isVioSide, slam::DebugPublisher *debugPublisher) {
        return aft::KeyFrameCreator::build(nextMapPointId, parameters, isVioSide, debugPublisher);
    };
    parts.slidingWindow.buildAbsolutePoseAligner = [](const Parameters &parameters) {
        return aft::AbsolutePoseAligner::build(parameters);
    };
    parts.slidingWindow.addAbsolutePoseSample = aft::addAbsolutePoseSample;
    parts.slidingWindow.buildVioMapCulling = [](const Parameters &parameters, const aft::VariableIdSet *shared) {
        return aft::VioMapCulling::build(parameters, shared, keyFrameRemovalMethods());
    };
    parts.slidingWindow.buildOutputConverter = [](const Parameters &parameters,
                                                  const aft::KeyFrameCreator &keyFrameCreator) {
        return buildAftOutputConverter(parameters, keyFrameCreator);
    };
    // The SLAM side runs the step over copies of the tables above, so it is
    // registered last.
    aft::SlamSideParts slamSide;
    slamSide.slam = parts.slam;
    slamSide.slidingWindow = parts.slidingWindow;
    slamSide.removalMethods = keyFrameRemovalMethods();
    parts.slidingWindow.buildSlamBackEnd = aft::backEndBuilder(aft::syncSlamBuilder(slamSide));
    return parts;
}

} // namespace odometry
