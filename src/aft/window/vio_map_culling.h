#ifndef ORVANTA_AFT_WINDOW_VIO_MAP_CULLING_H
#define ORVANTA_AFT_WINDOW_VIO_MAP_CULLING_H

// Keeps the VIO window of the sliding-window back end at its maximum size:
// each step removes at most one key frame (merging, marginalising or simply
// dropping it), never one that SLAM shares.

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

    virtual ~VioMapCulling() = default;
    // False only when a removal failed (the key frame then stays).
    virtual bool cull(slam::Map &map) = 0;
    // After an answer of SLAM changed the map.
    virtual void resetFromMap(slam::Map &map) = 0;
};

} // namespace aft

#endif
