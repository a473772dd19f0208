/*
 * Defines the debug publisher's defaulted destructor outside its header.
 */
#include "odometry/records/debug_api.h"

namespace odometry {

DebugPublisher::~DebugPublisher() = default;

} // namespace odometry
