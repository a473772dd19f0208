#ifndef ORVANTA_SLAM_PIPELINE_SLAM_PARTS_H
#define ORVANTA_SLAM_PIPELINE_SLAM_PARTS_H

// How a SLAM pipeline builds the parts that live in or call the folders above
// slam (the optimisers' solver adapters) or that later builds add. The
// odometry control fills the table with what this build has; an empty
// builder means the part is missing, and a setting that needs it is refused
// when the pipeline is built.

#include "slam/pipeline/mapper.h"
#include "slam/records/debug_publisher.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace odometry {
struct Parameters;
struct ParametersSlam;
} // namespace odometry
namespace reconstruction {
class Reconstruction;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class AprilTag;
class BundleAdjuster;
class Deduplicator;
class ICP;
class LandmarkLocalizer;
class LoopClosureOptimizer;
class MapOptimizer;
class MapSearch;
class MultiwayRegistration;
class OptimizedCalibrationValidator;
class PoseOptimizer;

struct SlamParts {
    std::function<std::unique_ptr<BundleAdjuster>(const odometry::Parameters &)> buildBundleAdjuster;
    std::function<std::unique_ptr<PoseOptimizer>(const odometry::Parameters &)> buildPoseOptimizer;
    std::function<std::unique_ptr<LoopClosureOptimizer>(Deduplicator &, const odometry::Parameters &, DebugPublisher *)>
        buildLoopClosureOptimizer;
    std::function<std::unique_ptr<OptimizedCalibrationValidator>(const odometry::Parameters &)>
        buildCalibrationValidator;
    // The session's output processor is bound by whoever fills the table.
    std::function<std::unique_ptr<Mapper>(const tracker::FrameSet &firstFrameSet)> buildMapper;
    // The private optimisers of the parts that solve small problems of their
    // own (the AprilTag refinement), from those parts' copies of the parameters.
    std::function<std::unique_ptr<MapOptimizer>(const odometry::Parameters &)> buildMapOptimizer;
    // Takes the map optimiser's builder above.
    std::function<std::unique_ptr<AprilTag>(
        const odometry::Parameters &, DebugPublisher *,
        const std::function<std::unique_ptr<MapOptimizer>(const odometry::Parameters &)> &)>
        buildAprilTag;
    std::function<std::unique_ptr<LandmarkLocalizer>(const odometry::ParametersSlam &, LoopClosureOptimizer &)>
        buildLandmarkLocalizer;
    std::function<std::unique_ptr<ICP>(const odometry::Parameters &, MapSearch &)> buildIcp;
    std::function<std::unique_ptr<MultiwayRegistration>(const odometry::Parameters &)> buildMultiwayRegistration;
    std::function<std::unique_ptr<reconstruction::Reconstruction>(const odometry::ParametersSlam &)>
        buildReconstruction;
    // The session delivers mapping outputs to a callback: SLAM needs a mapper.
    bool sessionHasMapperCallback = false;
    // Told each failure to save the map at shutdown (which is also printed),
    // so that the session can report it after the run; may be empty.
    std::function<void(const std::string &message)> reportSaveFailure;
};

// Fails as throwMissingPart (or as the pipeline does for ICP) when a part that
// the parameters switch on, or that the session's mapper callback needs, has
// no builder, so that a session fails when it is built rather than later on
// SLAM's worker. The parts are checked in the order the pipeline builds them.
void requireParts(const odometry::Parameters &parameters, const SlamParts &parts);

// "Orvanta error: The <name> is not available in this build."
[[noreturn]] void throwMissingPart(const char *name);

// The builder's part; refused as above when the builder is empty.
template <class Builder, class... Arguments>
auto buildRequiredPart(const Builder &builder, const char *name, Arguments &&...arguments)
    -> decltype(builder(std::forward<Arguments>(arguments)...)) {
    if (!builder) throwMissingPart(name);
    return builder(std::forward<Arguments>(arguments)...);
}

} // namespace slam

#endif
