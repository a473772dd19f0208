#ifndef ORVANTA_TRACKER_DESCRIPTORS_MAP_DESCRIPTORS_H
#define ORVANTA_TRACKER_DESCRIPTORS_MAP_DESCRIPTORS_H

// The SLAM map as the descriptor utilities read it: which map points a key
// frame observes and the descriptors stored with each map point. The map
// (slam::Map) is one; matching needs no more of it.

#include "tracker/descriptors/descriptor_store.h"

#include <cstdint>
#include <vector>

namespace slam {

class MapDescriptors {
public:
    virtual ~MapDescriptors() = default;

    // The ids of the map points that the key frame observes, in the map's order.
    virtual const std::vector<int> &observedMapPointIds(int keyFrameId) const = 0;
    // Whether the map point has at least one stored key point with descriptor.
    virtual bool hasDescriptorObservations(int mapPointId) const = 0;
    // The map point's stored key points, in store order.
    virtual DescriptorObservationRange descriptorObservations(int mapPointId) const = 0;
    // Bytes of one stored descriptor.
    virtual std::uint64_t descriptorSize() const = 0;
};

} // namespace slam

#endif
