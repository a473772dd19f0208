/*
 * Defines the defaulted destructors of the back-end interfaces outside their header.
 */
#include "odometry/records/back_end.h"

namespace odometry {

BackEndBase::~BackEndBase() = default;
BackEnd::~BackEnd() = default;
EkfBackEnd::~EkfBackEnd() = default;

} // namespace odometry
