#ifndef ORVANTA_SLAM_MAPPING_MAP_CONSISTENCY_CHECK_H
#define ORVANTA_SLAM_MAPPING_MAP_CONSISTENCY_CHECK_H

// The map search's full consistency check, in a file of its own.

namespace slam {

class Map;
class MapSearch;

// Throws "Orvanta error: x:<line>" at the first broken link; `search` walks
// the second neighbours of every key frame.
void checkMapConsistency(const Map &map, MapSearch &search);

} // namespace slam

#endif
