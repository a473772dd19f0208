#ifndef ORVANTA_PARAMETERS_PARAMETER_RANGES_H
#define ORVANTA_PARAMETERS_PARAMETER_RANGES_H

// Rejects single values that no session can run with (a queue too large to
// allocate, a field of view that is not an angle, an unknown rotation code),
// with a message that names the key. Run after a record is filled.

#include <cstdint>

namespace odometry {
struct Parameters;
}

namespace parameters {

// Output queues are allocated in full when a session is built.
constexpr std::uint32_t MAX_OUTPUT_QUEUE_SIZE = 100000;
// Fields of view above a full turn mean nothing to any camera model.
constexpr float MAX_FIELD_OF_VIEW_DEGREES = 360.0f;

void checkParameterRanges(const odometry::Parameters &record);

} // namespace parameters

#endif
