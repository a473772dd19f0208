#include "odometry/ekf_implementation.h"

// While the device rests, the prediction freezes the state (see
// EKFInertial::predict). The zero-velocity, gyroscope-bias and averaged
// gravity updates at the start and end of a rest period belong here, before
// the prediction of the sample.
void EKFImplementation::stationaryStep(double, const Eigen::Vector3d &, const Eigen::Vector3d &) {}
