/*
 * Copies the caller's parameters into shared read-only storage; other members keep their defaults.
 */
#include "odometry/slambridge/session_context.h"

#include "parameters/parameters.h"

namespace odometry {

SessionContext::SessionContext(const Parameters &parameters)
    : parameters(std::make_shared<const Parameters>(parameters)) {}

} // namespace odometry
