// Construction, reset and the queries of the filter back end.

#include "odometry/filtersession/session.h"

#include "odometry/filtersession/session_implementation.h"
#include "odometry/records/debug_api.h"
#include "odometry/tracker_control/tracker_motion_test.h"
#include "parameters/parameters.h"
#include "util/base/error.h"

#include <sstream>

namespace odometry {

// Takes the context out of the caller's pointer, which is null afterwards. On a reset the context
// arrives with parts of the previous session, so those are built only where absent, while the
// session's own parts are always new.
SessionImpl::SessionImpl(std::unique_ptr<SessionContext> &callerContext, Barometer *barometer)
    : context(std::move(callerContext)), parameters(*context->parameters),
      settings(SessionSettings::fromParameters(parameters)), barometer(settings.useAltitude ? barometer : nullptr),
      ekf(EKF::build(parameters)), trailTracks(parameters),
      cameraFps(util::FpsEstimator::create(settings.cameraFpsHint > 0.0 ? settings.cameraFpsHint : 30.0, 10)),
      imuFps(util::FpsEstimator::create(100.0, 100)) {
    // Gives the store one entry from the start, so that entryCount() - 1 names an existing entry,
    // as statusString needs.
    trailTracks.addFrame(0, 0.0, 0.0);
    altitudeUncertainty = EkfUpdateUncertainty::build(1.0, 0.1 * settings.altitudeStd * settings.altitudeStd);
    speedUncertainty = EkfUpdateUncertainty::build(1.0, settings.speedStd * settings.speedStd);
    velocityUncertainty = EkfUpdateUncertainty::build(1.0, settings.velocityStd * settings.velocityStd);
    // Passed on as it stands, unlike the deviations above, which are squared first.
    magnetometerUncertainty = EkfUpdateUncertainty::build(1.0, settings.magnetometerNoise);
    visualUpdate = VisualUpdate::build(parameters);
    if (!parameters.core.visualUpdateLogPath.empty())
        visualUpdateLog =
            std::make_unique<util::JsonLinesFile>(parameters.core.visualUpdateLogPath, "visual update log");
    // Needs both settings; otherwise the pointer stays null and has to be tested before use, as
    // connectDebugAPI does.
    if (settings.ekfInitEnabled && settings.useStereo) ekfInit = EkfInit::build(parameters);
    if (settings.useHeading) headingState = HeadingState::build(parameters);
    trackerControl = TrackerControl::build(parameters);
    // The adapter keeps references to the filter and the track store, so both must exist by now
    // and stay in place.
    vioAdapter = EKFVioAdapter::build(*ekf, trailTracks, parameters);
    if (settings.duplicateFrameCheck) duplicateFrameCheck = DuplicateFrameCheck::build(parameters);
    stationarityDetector = StationarityDetector::build(parameters);
    gyroscopeRotation = GyroscopeRotation::build();
    if (settings.useSlam) coordinateTransformer = CoordinateTransformer::build(parameters);
    pointCloudHandler = PointCloudHandler::build(parameters);
    // Comes after the transformer and the point cloud handler because it is given references to
    // both.
    if (settings.useSlam) slamHandler = SlamHandler::build(*context, *coordinateTransformer, *pointCloudHandler);

    if (settings.velocityGeneratorEnabled && !settings.horizontalGlobalPositionOnly) {
        if (!context->velocityGenerator) context->velocityGenerator = VelocityGenerator::build(parameters);
        context->velocityGenerator->setEnabled(true);
    }
    if (!context->trackingQuality) context->trackingQuality = TrackingQualityEstimator::build(parameters);
    // Must follow the construction of the parts it connects, since it uses the visual update,
    // tracker control and tracking quality without testing them. The VioInit built next connects
    // itself.
    if (context->debugAPI) connectDebugAPI(*context->debugAPI);
    if (!context->vioInit) rebuildVioInit(nullptr, nullptr, true, false);
}

SessionImpl::~SessionImpl() = default;

// Replaces the context's VioInit. Either pointer may be null, as in the constructor, where no
// starting pose is known.
void SessionImpl::rebuildVioInit(const Eigen::Vector3d *position, const Eigen::Vector4d *orientation, bool allowTakeOff,
                                 bool aligned) {
    context->vioInit =
        VioInit::build(parameters, position, orientation, allowTakeOff, aligned, trackerMotionTestFactory());
    // A new object has no debug connection yet, so an API that was connected earlier is attached
    // again here.
    if (context->debugAPI && context->debugAPI->publisher) context->vioInit->connectDebugAPI(context->debugAPI);
}

// Carries the last good position and the alignment flag over as well, so that fusionReadiness does
// not treat an aligned session as unaligned after the reset.
void SessionImpl::seedFromOldPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, bool aligned) {
    rebuildVioInit(&position, &orientation, false, aligned);
    lastGoodPositionValue = position;
    globallyAligned = aligned;
}

void SessionImpl::connectDebugAPI(DebugAPI &api) {
    // Kept even without a publisher, so the API object must live as long as the context can use
    // it.
    context->debugAPI = &api;
    if (!api.publisher) return;
    visualUpdate->connectDebugAPI(&api);
    trackerControl->connectDebugAPI(&api);
    if (ekfInit) ekfInit->connectDebugAPI(&api);
    context->trackingQuality->connectDebugAPI(api.publisher);
    if (slamHandler) slamHandler->connectDebugAPI();
}

std::string SessionImpl::statusString() const {
    std::ostringstream text;
    const int last = static_cast<int>(trailTracks.entryCount()) - 1;
    // Entry 0 is the newest, so the difference is the time the trail spans; with a single entry it
    // is 0.
    text << ekf->printState() << ", trail len (s) " << trailTracks.frameTime(0) - trailTracks.frameTime(last);
    const std::string state = context->trackingQuality->stateName();
    if (!state.empty()) text << ", " << state;
    return text.str();
}

bool SessionImpl::needsInitialState() const { return !context->vioInit->isInitialized(); }

// Returns true only if initialisation was already done, in which case the given state is ignored.
// The call that hands the state over returns false.
bool SessionImpl::setInitialState(const InitialState &state) {
    if (context->vioInit->isInitialized()) return true;
    slam::PoseSample pose;
    pose.time = state.time;
    pose.position = state.position;
    pose.orientation = state.orientation;
    // The samples get unit covariances here; no uncertainty is taken from the given state.
    pose.positionCovariance = Eigen::Matrix3d::Identity();
    context->vioInit->addPoseSample(pose);
    VelocitySample velocity;
    velocity.time = state.time;
    velocity.velocity = state.velocity;
    velocity.covariance = Eigen::Matrix3d::Identity();
    context->vioInit->addVelocitySample(velocity);
    context->vioInit->setInitFromExternalState(true);
    return false;
}

// Unlike seedFromOldPose, this passes the pose on as not aligned and leaves the session's
// alignment flag as it was.
void SessionImpl::setInitialPose(const InitialPose &pose) {
    rebuildVioInit(&pose.position, &pose.orientation, false, false);
    lastGoodPositionValue = pose.position;
}

double SessionImpl::timeShift() const { return ekf->timeShift(); }

// Lower is better: 2 when not aligned or when tracking is neither good nor degraded, 1 when it is
// degraded or the trail is still short, 0 when ready. The trail needs one entry more than its
// length because entry 0 is the current frame: a length of 20 needs 21 entries.
int SessionImpl::fusionReadiness() const {
    if (!globallyAligned) return 2;
    const TrackingQualityEstimator &quality = *context->trackingQuality;
    if (!quality.isTrackingOrDegraded()) return 2;
    if (!quality.isTracking() || trailTracks.entryCount() < static_cast<std::size_t>(settings.cameraTrailLength) + 1)
        return 1;
    return 0;
}

bool SessionImpl::ignoresGlobalPoseInputs() const {
    return settings.externalPoseReplacesGlobalInputs && context->externalPoseState &&
           context->externalPoseState->isAligned();
}

Eigen::Vector4d SessionImpl::orientation() const { return ekf->orientation(); }

std::unique_ptr<EkfBackEnd> Session::build(const Parameters &parameters, Barometer *barometer, SlamBuilder buildSlam) {
    auto context = std::make_unique<SessionContext>(parameters);
    context->buildSlam = std::move(buildSlam);
    return std::make_unique<SessionImpl>(context, barometer);
}

// Builds a new session around the old one's context. What is needed from the old session is read
// before its context is taken away, and the old object itself is destroyed only after the new one
// is complete.
std::unique_ptr<EkfBackEnd> Session::resetFrom(std::unique_ptr<EkfBackEnd> old, Barometer *barometer, bool keepPose) {
    auto *previous = dynamic_cast<SessionImpl *>(old.get());
    // The cast also yields null for a null `old`, so that case ends in the same error.
    if (!previous) util::throwError("Only a filter back end can be rebuilt as one.");
    // The position is the last good one, while the orientation is the filter's current value.
    const Eigen::Vector3d position = previous->lastGoodPosition();
    const Eigen::Vector4d orientation = previous->orientation();
    const bool aligned = previous->isGloballyAligned();
    // SLAM is stopped while the old session still owns the context it was built on.
    previous->stopSlam();
    std::unique_ptr<SessionContext> context = previous->takeContext();
    auto fresh = std::make_unique<SessionImpl>(context, barometer);
    SessionContext &shared = fresh->sharedContext();
    if (keepPose) {
        fresh->seedFromOldPose(position, orientation, aligned);
    } else {
        // The constructor kept the old VioInit because the context already held one, so it has to
        // be reset here; the other branch replaces it.
        shared.vioInit->reset();
    }
    // These parts live in the context and would otherwise bring the old session's state into the
    // new one.
    if (shared.externalPoseState) shared.externalPoseState->reset();
    if (shared.trackingQuality) shared.trackingQuality->reset();
    return fresh;
}

} // namespace odometry
