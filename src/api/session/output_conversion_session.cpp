/*
 * Passes each odometry result straight to the output converter, on the calling thread.
 */
#include "api/session/internal_api_implementation.h"

namespace api {

void InternalAPIImplementation::convertOutput(const odometry::Output &output) {
    outputConverter->convertOutput(output);
}

} // namespace api
