#include "slam/map/map.h"

namespace slam {

Map::~Map() = default;

} // namespace slam
