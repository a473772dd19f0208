#ifndef ORVANTA_SLAM_LANDMARKS_APRIL_TAG_H
#define ORVANTA_SLAM_LANDMARKS_APRIL_TAG_H

// Finds the AprilTags of a frame set, refines each tag's pose against its
// four corners and adds them as landmarks and landmark observations of the
// map's pending key frame.

#include <functional>
#include <memory>

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;
class Map;
class MapOptimizer;

class AprilTag {
public:
    // Builds the private optimiser of the pose refinement from the
    // component's own copy of the parameters.
    using MapOptimizerBuilder = std::function<std::unique_ptr<MapOptimizer>(const odometry::Parameters &)>;

    // With `useAprilTags` clear the component holds no detector, builds no
    // optimiser and finds nothing. Otherwise it reads the definition file
    // (`aprilTagPath`) and creates the detector of the tags' family; throws
    // "Orvanta error: ..." for a bad file, family or missing optimiser.
    static std::unique_ptr<AprilTag> build(const odometry::Parameters &parameters, DebugPublisher *debugPublisher,
                                           const MapOptimizerBuilder &buildMapOptimizer);

    virtual ~AprilTag() = default;
    // Adds the tags of the map's pending key frame (begun by the caller).
    virtual void process(const tracker::FrameSet &frameSet, Map &map) = 0;
};

} // namespace slam

#endif
