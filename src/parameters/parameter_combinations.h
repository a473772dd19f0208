#ifndef ORVANTA_PARAMETERS_PARAMETER_COMBINATIONS_H
#define ORVANTA_PARAMETERS_PARAMETER_COMBINATIONS_H

namespace odometry {
struct Parameters;
}

namespace parameters {

// Rejects combinations of settings that would only fail deep inside a
// running session, with a message that names the keys. Run after a record
// is filled, and again by anyone who changes such fields afterwards (the
// session builder turning SLAM on for a mapper callback, for example).
void checkParameterCombinations(const odometry::Parameters &record);

} // namespace parameters

#endif
