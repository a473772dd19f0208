#ifndef ORVANTA_PARAMETERS_PARAMETER_RANGES_H
#define ORVANTA_PARAMETERS_PARAMETER_RANGES_H

// Rejects single values that no session can run with (a queue too large to
// allocate, a field of view that is not an angle, an unknown rotation code, a
// negative noise, a probability above 1), with a message that names the key.
// Run after a record is filled.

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

// A range a definition in codegen/parameter_definitions declares. An open side
// is an infinite bound.
struct ValueRange {
    struct Bound {
        double value;
        bool kept; // the bound itself is in the range
    };
    Bound low;
    Bound high;
};

// Throws "Orvanta error: KEY must be at least 0 and at most 1, got V." for a
// value outside the range, NaN included.
void checkRange(const char *key, double value, const ValueRange &range);
void checkRange(const char *key, float value, const ValueRange &range);
void checkRange(const char *key, std::int32_t value, const ValueRange &range);
void checkRange(const char *key, std::uint32_t value, const ValueRange &range);

// Generated from the ranges codegen/parameter_definitions declares.
void checkDeclaredRanges(const odometry::Parameters &record);

} // namespace parameters

#endif
