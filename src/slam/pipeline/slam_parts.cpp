// The refusal of a part this build lacks.

#include "slam/pipeline/slam_parts.h"

#include "util/base/error.h"

namespace slam {

[[noreturn]] void throwMissingPart(const char *name) {
    util::throwError("The %s is not available in this build.", name);
}

} // namespace slam
