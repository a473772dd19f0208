#include "slam/map.h"

namespace slam {

Map::~Map() = default;

} // namespace slam
