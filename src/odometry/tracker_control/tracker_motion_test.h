#ifndef ORVANTA_ODOMETRY_TRACKER_CONTROL_TRACKER_MOTION_TEST_H
#define ORVANTA_ODOMETRY_TRACKER_CONTROL_TRACKER_MOTION_TEST_H

// The take-off initialiser's visual motion verdict, from a tracker control of
// its own that tracks the frame sets without any pose prediction.

#include "odometry/init/take_off_init.h"

namespace odometry {

VisualMotionTestFactory trackerMotionTestFactory();

} // namespace odometry

#endif
