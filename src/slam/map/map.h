#ifndef ORVANTA_SLAM_MAP_MAP_H
#define ORVANTA_SLAM_MAP_MAP_H

// The SLAM map. For now only its descriptor view, which map matching reads.

#include "tracker/descriptors/map_descriptors.h"

namespace slam {

class Map : public MapDescriptors {
public:
    ~Map() override;
};

} // namespace slam

#endif
