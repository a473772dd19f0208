#ifndef ORVANTA_AFT_SLAMSIDE_SLAM_MAP_CULLING_H
#define ORVANTA_AFT_SLAMSIDE_SLAM_MAP_CULLING_H

// Thins the SLAM side's long-lived map after each merge: the chain of VIO key
// frames is condensed into segments whose ends are joined by one recovered
// VIO factor, redundant key frames may be merged away, the key-frame count is
// bounded, and weakly seen map points go.

#include "aft/window/key_frame_remover.h"
#include "aft/window/slam_back_end.h"

#include <memory>

namespace odometry {
struct Parameters;
}
namespace slam {
class DebugPublisher;
class Map;
} // namespace slam

namespace aft {

class SlamMapCulling {
public:
    // `shared` is the SLAM step's set of key frames shared with the VIO side
    // (it must outlive the culling; null: nothing is condensed). Keeps its own
    // copy of the settings it reads.
    static std::unique_ptr<SlamMapCulling> build(const odometry::Parameters &parameters, const VariableIdSet *shared,
                                                 const mapCullingHelpers::RemovalMethodBuilders &removalMethods);

    virtual ~SlamMapCulling() = default;
    // False when a VIO-factor recovery or a removal failed; the map is then
    // as before that segment or removal.
    virtual bool cull(slam::Map &map) = 0;
    // Drops map points that only the newest key frame sees (after a loop) and
    // aged map points seen by too few key frames.
    virtual void cullMapPoints(slam::Map &map, bool loopFound) = 0;
    // The last recovery's private copy, into the publisher's open map view.
    virtual void publishDebug(slam::DebugPublisher &publisher) = 0;
    // The key frame where the next segment starts; -1 before the first call.
    virtual int segmentAnchor() const = 0;
};

} // namespace aft

#endif
