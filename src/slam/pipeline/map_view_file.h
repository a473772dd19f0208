#ifndef ORVANTA_SLAM_PIPELINE_MAP_VIEW_FILE_H
#define ORVANTA_SLAM_PIPELINE_MAP_VIEW_FILE_H

// The SLAM debug views written to a file, one JSON line per map view, for
// looking at what SLAM held at each step without a visualiser.

#include "slam/records/debug_publisher.h"

#include <memory>
#include <string>

namespace slam {

// One file shared by the publishers it hands out; each publisher marks its
// lines with its own "side" (0 the sliding window's VIO side, 1 SLAM), and
// whole lines are written under a lock, so the publishers may run on
// different threads. No image channel is enabled.
class MapViewFile {
public:
    virtual ~MapViewFile();
    // The publisher of one side; the file keeps it, so it lives as long as
    // the file does.
    virtual DebugPublisher &publisher(int side) = 0;

    // Truncates or creates the file; "Orvanta error: cannot write SLAM map
    // views to <path>: <cause>" when it cannot be opened. A later write
    // failure is reported once as a warning and ends the writing, never the
    // step that published.
    static std::unique_ptr<MapViewFile> create(const std::string &path);
};

} // namespace slam

#endif
