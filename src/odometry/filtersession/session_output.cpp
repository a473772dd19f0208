// The filter back end's output at a given time: for a frame, and for the
// triggers of the odometry control.

#include "odometry/filtersession/output_pose_trail.h"
#include "odometry/filtersession/session_implementation.h"

namespace odometry {

void SessionImpl::processTrigger(double t, Output &out, bool interpolate) {
    out.time = t;
    const EKF *source = ekf.get();
    std::shared_ptr<Output::PoseTrail> trail;
    if (coordinateTransformer) {
        coordinateTransformer->update(*ekf);
        source = &coordinateTransformer->filterCopy();
        trail = coordinateTransformer->poseTrailPool().acquire();
    } else {
        trail = poseTrailPool.acquire();
    }
    out.setFromEkf(*source, trailTracks, std::move(trail));
    if (lastAccelerometer) out.setAccelerationFromReading(*lastAccelerometer, settings.gravity);
    fillOutputPoseTrail(out, *ekf, trailTracks, coordinateTransformer.get());
    placeOutputAt(out, *ekf, t, interpolate);

    const TrackingQualityEstimator &quality = *context->trackingQuality;
    out.status = quality.trackingStatus();
    out.trackingQuality = context->trackingQuality->quality();
    const bool needsAlignment = settings.requireGlobalAlignment ||
                                (slamHandler && slamHandler->absoluteReferenceEnabled());
    // A session over a fixed map that lost it is not tracking the map until
    // it has relocalised there again.
    const bool outOfMap = slamHandler && slamHandler->absoluteReferenceEnabled() && !slamHandler->lastResultAnchored();
    if (out.status == outputStatus::TRACKING && ((needsAlignment && !globallyAligned) || outOfMap)) {
        out.status = outputStatus::UNCONFIRMED;
    }
    out.stationaryVisual = false;
    out.stationaryImu = ekf->isStationary();
    out.globallyAligned = globallyAligned;
}

} // namespace odometry
