/*
 * Gives the debug publisher's destructor its one out-of-line definition.
 */
#include "odometry/control/debug_api.h"

namespace odometry {

DebugPublisher::~DebugPublisher() = default;

} // namespace odometry
