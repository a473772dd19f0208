#ifndef ORVANTA_ODOMETRY_SLAMBRIDGE_SESSION_CONTEXT_H
#define ORVANTA_ODOMETRY_SLAMBRIDGE_SESSION_CONTEXT_H

// The parts of the filter back end that survive a back-end reset: the
// initialiser, the external pose state, the velocity generator, the
// tracking-quality estimator, the debug connection, the output pools and
// the SLAM builder. It sits with the SLAM bridge, which is built on it and
// which the filter back end holds.

#include "odometry/init/vio_init.h"
#include "odometry/records/output.h"
#include "odometry/sensors/external_pose_state.h"
#include "odometry/sensors/velocity_generator.h"
#include "odometry/tracker_control/tracking_quality_estimator.h"
#include "slam/records/slam_input.h"
#include "util/containers/allocator.h"

#include <functional>
#include <memory>
#include <vector>

namespace odometry {

struct DebugAPI;
struct Parameters;

// Builds the SLAM the SLAM handler drives; refuses (throws) when a part the
// parameters need is missing, so that the session fails when it is built.
using SlamBuilder = std::function<std::unique_ptr<slam::Slam>(const Parameters &)>;

struct SessionContext {
    // The components keep references to this copy, which lives as long as
    // the context does, across resets.
    std::shared_ptr<const Parameters> parameters;
    std::unique_ptr<VioInit> vioInit;
    std::unique_ptr<ExternalPoseState> externalPoseState;
    std::unique_ptr<VelocityGenerator> velocityGenerator;
    std::unique_ptr<TrackingQualityEstimator> trackingQuality;
    DebugAPI *debugAPI = nullptr;
    util::Allocator<std::vector<PointFeature>> pointCloudPool{"session point cloud"};
    util::Allocator<slam::Slam::Input> slamInputPool{[] { return std::make_unique<slam::Slam::Input>(); },
                                                     "SLAM input store", 0};
    // Empty: this back end cannot run SLAM.
    SlamBuilder buildSlam;

    explicit SessionContext(const Parameters &parameters);
};

} // namespace odometry

#endif
