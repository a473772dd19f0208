#ifndef ORVANTA_REPLAY_FILTERS_FILTER_TIME_WINDOW_H
#define ORVANTA_REPLAY_FILTERS_FILTER_TIME_WINDOW_H

// Input stages that cut the replayed span: times are measured from the first
// frames sample that reaches the stage.

#include "replay/reader/input.h"

#include <cstdint>
#include <memory>

namespace odometry {

// Ends the input at the first frames sample `seconds` or more after the first.
std::shared_ptr<InputFilter> createFilterRunUntil(std::shared_ptr<InputFilter> upstream, double seconds);
// Empties every sample until a frames sample `seconds` or more after the
// first; never ends the input.
std::shared_ptr<InputFilter> createFilterSkipUntil(std::shared_ptr<InputFilter> upstream, double seconds);
// Ends the input at frames sample number `maximum` + 1.
std::shared_ptr<InputFilter> createFilterMaxFrames(std::shared_ptr<InputFilter> upstream, std::uint64_t maximum);

} // namespace odometry

#endif
