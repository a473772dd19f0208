#include "parameters/parameter_ranges.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

#include <cmath>
#include <cstddef>

namespace parameters {
namespace {

void checkQueueSize(const char *key, std::uint32_t size) {
    if (size > MAX_OUTPUT_QUEUE_SIZE) {
        util::throwError("%s must be at most %u, got %u.", key, static_cast<unsigned>(MAX_OUTPUT_QUEUE_SIZE),
                         static_cast<unsigned>(size));
    }
}

// -1 first turns the list off; otherwise every entry is a quarter-turn count.
void checkCameraRotations(const std::vector<std::int32_t> &rotations) {
    if (!rotations.empty() && rotations[0] == -1) return;
    for (std::size_t i = 0; i < rotations.size(); ++i) {
        if (rotations[i] < 0 || rotations[i] > 3) {
            util::throwError("tracker.cameraRotations[%zu] must be 0, 1, 2 or 3 (or the list [-1]), got %d.", i,
                             static_cast<int>(rotations[i]));
        }
    }
}

} // namespace

void checkParameterRanges(const odometry::Parameters &record) {
    checkQueueSize("odometry.vioOutputQueueSize", record.core.vioOutputQueueSize);
    checkQueueSize("odometry.mapperOutputQueueSize", record.core.mapperOutputQueueSize);

    const float fieldOfView = record.tracker.cameraFieldOfViewDegrees;
    // Written so that NaN fails too.
    if (!(fieldOfView > 0.0f && fieldOfView <= MAX_FIELD_OF_VIEW_DEGREES)) {
        util::throwError("tracker.cameraFieldOfViewDegrees must be above 0 and at most %g, got %g.",
                         static_cast<double>(MAX_FIELD_OF_VIEW_DEGREES), static_cast<double>(fieldOfView));
    }

    checkCameraRotations(record.tracker.cameraRotations);
    // The sliding-window back end exchanges on the steps it divides.
    if (record.slam.slamExchangeInterval < 1) util::throwError("slam.slamExchangeInterval must be at least 1, got 0.");
    if (record.core.frameToCameraInd.empty()) {
        util::throwError("odometry.frameToCameraInd must list a camera index for each frame (use [0] for the "
                         "calibration's order).");
    }
}

} // namespace parameters
