#ifndef ORVANTA_REPLAY_FILTERS_FREAK_FILTERS_H
#define ORVANTA_REPLAY_FILTERS_FREAK_FILTERS_H

// Input stages that attach FREAK features computed elsewhere and stored in
// the recording folder. This build cannot compute FREAK features itself.

#include "replay/reader/input.h"

#include <memory>
#include <string>

namespace odometry {

// Reads `folder`/freak<camera + 1>/<frame count, 8 digits>.bin, or, when
// `folder`/info.json gives the files' layout, the file each frame entry
// names. Throws when info.json is malformed or names an unknown layout.
std::shared_ptr<InputFilter> createFilterFreakParser(std::shared_ptr<InputFilter> upstream, const std::string &folder);

// Reads the cache `folder`/freak-bin<camera + 1>/<frame count, 8 digits>.bin;
// a missing file throws "Built without FREAK detector support.".
std::shared_ptr<InputFilter> createFilterFreakDetector(std::shared_ptr<InputFilter> upstream,
                                                       const std::string &folder);

} // namespace odometry

#endif
