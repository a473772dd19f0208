#ifndef ORVANTA_UTIL_TIMING_TIMING_STAGE_H
#define ORVANTA_UTIL_TIMING_TIMING_STAGE_H

// The innermost timed stage of the calling thread, for tools that attribute
// work the timings cannot see (heap allocations, for one) to the stages the
// timing statistics name.

namespace util {

// The name given to the innermost ScopedTiming alive on this thread that
// records into statistics, or null when none is (or timing is off).
const char *currentTimingStage();

} // namespace util

#endif
