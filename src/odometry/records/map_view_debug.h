#ifndef ORVANTA_ODOMETRY_RECORDS_MAP_VIEW_DEBUG_H
#define ORVANTA_ODOMETRY_RECORDS_MAP_VIEW_DEBUG_H

// A debug connection that a session makes itself to write debug files: SLAM's
// map views (slam::MapViewFile) and the tracker's output tracks, with no other
// hook. A session has one debug connection, so both files share it.

#include "odometry/records/debug_api.h"

#include <memory>
#include <string>

namespace odometry {

class MapViewDebug {
public:
    virtual ~MapViewDebug();
    // What to hand to connectDebugAPI; lives as long as this object.
    virtual DebugAPI &api() = 0;
    // Either path may be empty (no such file). Fails as
    // slam::MapViewFile::create when a file cannot be written.
    static std::unique_ptr<MapViewDebug> create(const std::string &mapViewPath, const std::string &trackLogPath = "");
};

} // namespace odometry

#endif
