#ifndef ORVANTA_ODOMETRY_RECORDS_MAP_VIEW_DEBUG_H
#define ORVANTA_ODOMETRY_RECORDS_MAP_VIEW_DEBUG_H

// A debug connection that a session makes itself: SLAM's map views written
// to a file (slam::MapViewFile), with no other hook.

#include "odometry/records/debug_api.h"

#include <memory>
#include <string>

namespace odometry {

class MapViewDebug {
public:
    virtual ~MapViewDebug();
    // What to hand to connectDebugAPI; lives as long as this object.
    virtual DebugAPI &api() = 0;
    // Fails as slam::MapViewFile::create when the file cannot be written.
    static std::unique_ptr<MapViewDebug> create(const std::string &path);
};

} // namespace odometry

#endif
