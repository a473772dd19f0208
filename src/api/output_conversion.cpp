#include "api/internal_api_implementation.h"

#include "util/error.h"

namespace api {

// Odometry results become public outputs in the output conversion; until it
// is part of the build, a result is a clear failure on the odometry thread
// rather than an output that silently never arrives.
void InternalAPIImplementation::convertOutput(const odometry::Output &) {
    util::throwError("Output conversion is not available in this build.");
}

} // namespace api
