#include "odometry/control/control_parts.h"

#include "odometry/backend/session.h"
#include "slam/optimization/bundle_adjuster.h"
#include "slam/optimization/loop_closure_optimizer.h"
#include "slam/optimization/pose_optimizer.h"
#include "slam/registration/icp.h"

#include "util/base/error.h"

namespace odometry {

ControlParts ControlParts::standard() {
    // The sliding-window back end registers here once it joins the engine;
    // its components (parts.slidingWindow) join as they are built.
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
    // The SLAM pipeline's parts this build has: the optimisers and
    // point-cloud registration.
    parts.slam.buildBundleAdjuster = [](const Parameters &parameters) {
        return slam::BundleAdjuster::build(parameters);
    };
    parts.slam.buildPoseOptimizer = [](const Parameters &parameters) { return slam::PoseOptimizer::build(parameters); };
    parts.slam.buildLoopClosureOptimizer = [](slam::Deduplicator &deduplicator, const Parameters &parameters,
                                              slam::DebugPublisher *debugPublisher) {
        return slam::LoopClosureOptimizer::build(deduplicator, parameters, debugPublisher);
    };
    parts.slam.buildIcp = [](const Parameters &parameters, slam::MapSearch &mapSearch) {
        return slam::ICP::build(parameters, mapSearch);
    };
    // The sliding-window back end's components built so far.
    parts.slidingWindow.buildKeyFrameCreator = [](unsigned &nextMapPointId, const Parameters &parameters,
                                                  bool isVioSide, slam::DebugPublisher *debugPublisher) {
        return aft::KeyFrameCreator::build(nextMapPointId, parameters, isVioSide, debugPublisher);
    };
    parts.slidingWindow.buildAbsolutePoseAligner = [](const Parameters &parameters) {
        return aft::AbsolutePoseAligner::build(parameters);
    };
    parts.slidingWindow.addAbsolutePoseSample = aft::addAbsolutePoseSample;
    // The factor merger and the marginalisers join the key-frame removal
    // later; until then only visual-only windows can be culled.
    parts.slidingWindow.buildVioMapCulling = [](const Parameters &parameters, const aft::VariableIdSet *shared) {
        return aft::VioMapCulling::build(parameters, shared, aft::mapCullingHelpers::RemovalMethodBuilders());
    };
    return parts;
}

} // namespace odometry
