#ifndef ORVANTA_ODOMETRY_CONTROL_CONTROL_PARTS_H
#define ORVANTA_ODOMETRY_CONTROL_CONTROL_PARTS_H

// How the odometry control builds the parts it owns but does not define:
// the IMU anomaly filters, the magnetometer and barometer models and the two
// back ends, and the SLAM pipeline's parts. The engine's own builders are in
// standard(); a part whose builder is missing cannot be switched on.

#include "aft/window/sliding_window_parts.h"
#include "odometry/records/back_end.h"
#include "odometry/sensors/barometer.h"
#include "odometry/sensors/imu_anomaly_filter.h"
#include "odometry/sensors/magnetometer_state.h"
#include "slam/pipeline/slam_parts.h"

#include <functional>
#include <memory>

namespace odometry {

struct Parameters;

// What the session that owns the control hands the SLAM pipeline. They are
// given to ControlParts::standard() rather than set on its result: the
// sliding-window back end's SLAM side keeps its own copy of the SLAM table,
// taken there.
struct ControlSessionHooks {
    decltype(slam::SlamParts::buildMapper) buildMapper;
    bool hasMapperCallback = false;
    decltype(slam::SlamParts::reportSaveFailure) reportSaveFailure;
};

struct ControlParts {
    std::function<std::unique_ptr<ImuAnomalyFilter>(double threshold, int count)> buildImuAnomalyFilter;
    std::function<std::unique_ptr<MagnetometerState>(const Parameters &)> buildMagnetometerState;
    std::function<std::unique_ptr<Barometer>(const Parameters &, bool useAhrs)> buildBarometer;
    // The barometer model is not owned by the session; a session with SLAM
    // builds it from the SLAM parts.
    std::function<std::unique_ptr<EkfBackEnd>(const Parameters &, Barometer *, const slam::SlamParts &)>
        buildFilterSession;
    // A new session from an old one, whose surviving parts move over; with
    // keepPose it starts from the old session's pose.
    std::function<std::unique_ptr<EkfBackEnd>(std::unique_ptr<EkfBackEnd> old, Barometer *, bool keepPose)>
        rebuildFilterSession;
    // The session builds its estimator from the two parts tables below.
    std::function<std::unique_ptr<BackEnd>(const Parameters &, const slam::SlamParts &,
                                           const aft::SlidingWindowParts &)>
        buildSlidingWindowSession;
    // A new session over the old one's surviving state; its estimator starts anew.
    std::function<std::unique_ptr<BackEnd>(std::unique_ptr<BackEnd> old)> rebuildSlidingWindowSession;
    // Handed to the SLAM pipeline when it is built.
    slam::SlamParts slam;
    // Handed to the sliding-window back end's VIO side when it is built.
    aft::SlidingWindowParts slidingWindow;

    // The parts this build of the engine has.
    static ControlParts standard(const ControlSessionHooks &session = {});
};

} // namespace odometry

#endif
