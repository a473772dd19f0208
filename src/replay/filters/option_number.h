#ifndef ORVANTA_REPLAY_FILTERS_OPTION_NUMBER_H
#define ORVANTA_REPLAY_FILTERS_OPTION_NUMBER_H

// Numbers in the replay's option texts (-pauseData, -shiftTime, -poseOffset,
// -velocityOffset).

#include <string>

namespace replay {

// The whole token as a number; anything else (empty, trailing text) throws
// "Failed parsing -<option> value `<token>`. Expected a number.".
double optionNumber(const std::string &token, const char *option);

} // namespace replay

#endif
