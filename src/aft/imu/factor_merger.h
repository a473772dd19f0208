#ifndef ORVANTA_AFT_IMU_FACTOR_MERGER_H
#define ORVANTA_AFT_IMU_FACTOR_MERGER_H

// Takes a key frame k out of a sliding-window map by replacing the two
// odometry links around it (previous → k, k → successor) with one link
// previous → successor that keeps their information: two recovered IMU
// factors merge into one, and a VIO factor on either side gives a VIO factor
// recovered over k's neighbourhood.

#include <memory>

namespace odometry {
struct Parameters;
}
namespace slam {
class Map;
}

namespace aft::mapCullingHelpers {

class FactorMerger {
public:
    static std::unique_ptr<FactorMerger> build(const odometry::Parameters &parameters);

    // True when k is gone: merged, or removed plainly (with its remaining
    // link) when a link on either side is missing. False, with the map
    // unchanged, when the merge fails or the second link is neither a
    // recovered IMU factor nor a VIO factor. A first link of another kind
    // next to a recovered IMU factor is an internal error.
    virtual bool merge(slam::Map &map, int keyFrameId, int successorId, int anchorId) = 0;
    virtual ~FactorMerger();
};

} // namespace aft::mapCullingHelpers

#endif
