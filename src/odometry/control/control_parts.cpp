#include "odometry/control/control_parts.h"

#include "odometry/backend/session.h"
#include "slam/optimization/bundle_adjuster.h"
#include "slam/optimization/loop_closure_optimizer.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/optimization/optimized_calibration_validator.h"
#include "slam/optimization/pose_optimizer.h"
#include "slam/registration/icp.h"
#include "slam/registration/multiway_registration.h"
#include "slam/relocalization/landmark_localizer.h"

#include "util/base/error.h"

namespace odometry {

ControlParts ControlParts::standard() {
    // The sliding-window back end registers here once it joins the engine,
    // and its components (parts.slidingWindow) with it.
    ControlParts parts;
    parts.buildImuAnomalyFilter = [](double threshold, int count) {
        if (count < 0) util::throwError("An IMU anomaly filter cannot hold back %d samples.", count);
        return ImuAnomalyFilter::build(threshold, static_cast<std::size_t>(count));
    };
    parts.buildMagnetometerState = [](const Parameters &parameters) { return MagnetometerState::build(parameters); };
    parts.buildBarometer = [](const Parameters &parameters, bool useAhrs) {
        return Barometer::build(parameters, useAhrs);
    };
    parts.buildFilterSession = [](const Parameters &parameters, Barometer *barometer) {
        return Session::build(parameters, barometer);
    };
    parts.rebuildFilterSession = [](std::unique_ptr<EkfBackEnd> old, Barometer *barometer, bool keepPose) {
        return Session::resetFrom(std::move(old), barometer, keepPose);
    };
    // The SLAM pipeline's parts this build has: the optimisers, point-cloud
    // and multi-way registration, the landmark localiser and the online
    // calibration validator.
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
    // Its map optimiser chooses the problem adapter automatically (type 0).
    parts.slam.buildMultiwayRegistration = [buildIcp](const Parameters &parameters) {
        return slam::MultiwayRegistration::build(parameters, slam::MapOptimizer::build(parameters, 0), buildIcp);
    };
    return parts;
}

} // namespace odometry
