// The refusal of a part this build lacks.

#include "slam/pipeline/slam_parts.h"

#include "slam/pipeline/slam_pipeline_settings.h"
#include "slam/pipeline/sync_slam_base_settings.h"
#include "util/base/error.h"

namespace slam {

// The name goes straight into %s, so it must be a non-null C string.
[[noreturn]] void throwMissingPart(const char *name) {
    util::throwError("The %s is not available in this build.", name);
}

// Tests the needed builders for emptiness without calling them; the first empty one throws, so a
// refusal names one part even when several are missing.
void requireParts(const odometry::Parameters &parameters, const SlamParts &parts) {
    const SyncSlamBaseSettings base = SyncSlamBaseSettings::fromParameters(parameters);
    const SlamPipelineSettings pipeline = SlamPipelineSettings::fromParameters(parameters);
    const auto require = [](bool present, const char *name) {
        if (!present) throwMissingPart(name);
    };
    // The cast is needed because std::function converts to bool only explicitly, which passing it
    // as an argument is not.
    require(static_cast<bool>(parts.buildBundleAdjuster), "bundle adjuster");
    // The SyncSlamBase constructor builds the validator on the same condition; change the two
    // together, or a missing validator is noticed only there.
    if (!base.calibrationResultPath.empty())
        require(static_cast<bool>(parts.buildCalibrationValidator), "calibration validator");
    require(static_cast<bool>(parts.buildPoseOptimizer), "pose optimizer");
    require(static_cast<bool>(parts.buildLoopClosureOptimizer), "loop-closure optimizer");
    if (pipeline.denseReconstruction) require(static_cast<bool>(parts.buildReconstruction), "dense reconstruction");
    if (pipeline.multiwayRegistrationOnLoopClosure || pipeline.finalMultiwayRegistration)
        require(static_cast<bool>(parts.buildMultiwayRegistration), "multi-way registration");
    // Dense reconstruction needs a mapper even when the session has no callback.
    if (parts.sessionHasMapperCallback || pipeline.denseReconstruction)
        require(static_cast<bool>(parts.buildMapper), "mapper");
    if (pipeline.detectAprilTags) require(static_cast<bool>(parts.buildAprilTag), "AprilTag detector");
    if (pipeline.useLandmarks) require(static_cast<bool>(parts.buildLandmarkLocalizer), "landmark localizer");
    if (pipeline.icpEnabled && !parts.buildIcp) util::throwError("icpEnabled=true but SDK built without ICP support!");
}

} // namespace slam
