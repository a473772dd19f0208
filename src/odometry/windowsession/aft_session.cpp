// Construction, reset and the queries of the sliding-window session.

#include "odometry/records/debug_api.h"
#include "odometry/windowsession/aft_session_implementation.h"
#include "parameters/parameters.h"
#include "util/base/error.h"
#include "util/base/error_text.h"
#include "util/io/process.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <sstream>

namespace odometry {

// `state` is declared before `settings`, so the moved-in state can already be read for the
// settings, while `ownState` is null by then. The estimator and the output converter stay null
// here until process() gets its first sample.
AftSessionImpl::AftSessionImpl(std::unique_ptr<AftSessionState> ownState)
    : state(std::move(ownState)), settings(AftSessionSettings::fromParameters(*state->parameters)) {
    const Parameters &parameters = *state->parameters;
    trackerControl = TrackerControl::build(parameters);
    gyroscopeRotation = GyroscopeRotation::build();
    vioAdapter = AftVioAdapter::build(parameters);
    pointCloudHandler = PointCloudHandler::build(parameters);
    // Stays null when disabled, and process() then treats each global pose as dropped.
    if (settings.externalPoseStateEnabled) externalPoseState = ExternalPoseState::build(parameters, false);
    qualityEstimator = TrackingQualityEstimator::build(parameters);
    // After a reset the surviving state may already carry a debug interface. It is connected last
    // because connectDebugAPI() dereferences the tracker control and the quality estimator.
    if (state->debugApi) connectDebugAPI(*state->debugApi);
}

// The converter reads the estimator's tracks, so it goes first. After takeState() `state` is null
// here, and the parameters the parts refer to are kept alive by whoever took it.
AftSessionImpl::~AftSessionImpl() {
    qualityEstimator.reset();
    externalPoseState.reset();
    pointCloudHandler.reset();
    vioAdapter.reset();
    trackerControl.reset();
    outputConverter.reset();
    estimator.reset();
}

// Only the pointer is kept, so `api` must outlive its use here. An estimator that is already built
// keeps the publishers it was given.
void AftSessionImpl::connectDebugAPI(DebugAPI &api) {
    state->debugApi = &api;
    trackerControl->connectDebugAPI(&api);
    qualityEstimator->connectDebugAPI(api.publisher);
}

std::string AftSessionImpl::statusString() const {
    const Output &last = state->lastOutput;
    std::ostringstream text;
    if (last.status != 0) {
        // -1 tells a missing cloud from an empty one. The key-frame count adds the current pose to
        // the trail: 9 trail poses print as "KFs 10".
        const int points = last.pointCloud ? static_cast<int>(last.pointCloud->size()) : -1;
        text << "KFs " << last.poseTrailSize() + 1 << ", MPs " << points << ", t " << last.time << ", quality "
             << qualityEstimator->stateName();
    } else {
        text << "UNINITIALIZED";
    }
    text << ", frame " << state->frame.frameNumber << ", KPs " << state->frame.tracks.size();
    return text.str();
}

void AftSessionImpl::processTrigger(double time, Output &output, bool) {
    // The window has no pose between frames; the last output is the
    // nearest answer there is.
    if (state->triggerWarning.countAndCheck()) std::fprintf(stderr, "Orvanta WARN: ignoring trigger %g\n", time);
    // The copy keeps the last frame's own time, not `time`.
    output = state->lastOutput;
}

// Position and orientation are taken together or not at all: an all-zero orientation leaves the
// stored reference pose as it was.
void AftSessionImpl::setInitialPose(const InitialPose &pose) {
    // An all-zero quaternion means no orientation.
    if ((pose.orientation.array().abs() > 1e-12).any()) {
        state->referencePosition = pose.position;
        state->referenceOrientation = pose.orientation;
    }
}

namespace {

void checkSlamWorkerCpus(const std::string &cpuList) {
    try {
        util::checkCpuAffinity(cpuList);
    } catch (const std::exception &error) {
        util::throwError("`slamCpuAffinity` `%s` cannot be used: %s", cpuList.c_str(),
                         util::withoutErrorPrefix(error.what()).c_str());
    }
}

} // namespace

std::unique_ptr<BackEnd> AftSession::build(const Parameters &parameters, AftEstimatorBuilder buildEstimator) {
    if (!buildEstimator) util::throwError("The sliding-window estimator is not available in this build.");
    // The SLAM side's worker starts with the estimator, at the first sample,
    // on the processing thread: a CPU list it cannot use is refused now, once.
    const AftSessionSettings settings = AftSessionSettings::fromParameters(parameters);
    if (settings.slamOnWorker) checkSlamWorkerCpus(settings.slamWorkerCpus);
    auto state = std::make_unique<AftSessionState>();
    state->parameters = std::make_shared<const Parameters>(parameters);
    state->buildEstimator = std::move(buildEstimator);
    return std::make_unique<AftSessionImpl>(std::move(state));
}

// The state is taken out before the old session is destroyed, since it would otherwise be
// destroyed with it.
std::unique_ptr<BackEnd> AftSession::resetFrom(std::unique_ptr<BackEnd> old) {
    auto *previous = dynamic_cast<AftSessionImpl *>(old.get());
    if (!previous) util::throwError("Only a sliding-window back end can be rebuilt as one.");
    std::unique_ptr<AftSessionState> state = previous->takeState();
    // The old estimator and parts go before the new ones are built.
    old.reset();
    return std::make_unique<AftSessionImpl>(std::move(state));
}

} // namespace odometry
