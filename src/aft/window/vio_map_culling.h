#ifndef ORVANTA_AFT_WINDOW_VIO_MAP_CULLING_H
#define ORVANTA_AFT_WINDOW_VIO_MAP_CULLING_H

// Keeps the VIO window of the sliding-window back end at its maximum size:
// each step removes at most one key frame (merging, marginalising or simply
// dropping it), never one that SLAM shares.

#include "aft/window/key_frame_remover.h"
#include "aft/window/slam_back_end.h"

#include <functional>
#include <memory>

namespace odometry {
struct Parameters;
}
namespace slam {
class Map;
}

namespace aft {

class VioMapCulling {
public:
    // The shared set is the SLAM back end's, null without one.
    using Builder =
        std::function<std::unique_ptr<VioMapCulling>(const odometry::Parameters &, const VariableIdSet *shared)>;

    // Removes with the key-frame remover: marginalisers enabled without a
    // shared set or in dense-prior mode. Refuses a window maximum below 1.
    static std::unique_ptr<VioMapCulling> build(const odometry::Parameters &parameters, const VariableIdSet *shared,
                                                const mapCullingHelpers::RemovalMethodBuilders &removalMethods);

    virtual ~VioMapCulling() = default;
    // False only when a removal failed (the key frame then stays).
    virtual bool cull(slam::Map &map) = 0;
    // After an answer of SLAM changed the map.
    virtual void resetFromMap(slam::Map &map) = 0;
};

} // namespace aft

#endif
