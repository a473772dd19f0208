#ifndef ORVANTA_ODOMETRY_FILTERSESSION_SESSION_H
#define ORVANTA_ODOMETRY_FILTERSESSION_SESSION_H

// The filter back end: the inertial filter with the visual update over its
// trail of camera poses, tracker control, initialisation and the auxiliary
// measurement updates. The odometry control builds it and replaces it on a
// back-end reset, keeping the parts that must survive one.

#include "odometry/records/back_end.h"
#include "odometry/slambridge/session_context.h"

#include <memory>

namespace odometry {

class Barometer;
struct Parameters;

class Session {
public:
    // The barometer model is not owned; it must outlive the back end. With
    // `useSlam` the SLAM handler builds SLAM through `buildSlam`; fails with
    // "Orvanta error: ..." when it refuses or is empty.
    static std::unique_ptr<EkfBackEnd> build(const Parameters &parameters, Barometer *barometer,
                                             SlamBuilder buildSlam = {});
    // A new back end that takes over the old one's surviving parts; with
    // keepPose its initialiser starts from the old pose, otherwise it starts
    // over. `old` must come from build() or resetFrom().
    static std::unique_ptr<EkfBackEnd> resetFrom(std::unique_ptr<EkfBackEnd> old, Barometer *barometer, bool keepPose);
};

} // namespace odometry

#endif
