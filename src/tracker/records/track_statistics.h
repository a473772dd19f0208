#ifndef ORVANTA_TRACKER_RECORDS_TRACK_STATISTICS_H
#define ORVANTA_TRACKER_RECORDS_TRACK_STATISTICS_H

// Where in the first camera's image tracks start and end, and how far they
// get: every ended track adds its compressed length (square root of the pixel
// distance) to the grid cell it started in and to the one it ended in, over
// the tracker's life and over the last 15 seconds.

#include "tracker/records/feature.h"

#include <Eigen/Core>

#include <memory>

namespace tracker {

class TrackStatistics {
public:
    using Grid = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;

    // One picture of the grids; rows are cell rows, columns cell columns.
    struct Snapshot {
        double cellWidth = 0.0;
        double cellHeight = 0.0;
        Grid cumulativeStart;
        Grid cumulativeEnd;
        Grid recentStart;
        Grid recentEnd;
    };

    virtual ~TrackStatistics();
    // Opens a track at the feature's view-0 point; an open id keeps its first start.
    virtual void addTrack(double time, const Feature &feature) = 0;
    // Closes an open track at the feature's view-0 point; throws
    // std::out_of_range for an id that is not open.
    virtual void endTrack(double time, const Feature &feature) = 0;
    // Brings the 15-second grids up to `time` and copies all four grids.
    virtual std::unique_ptr<Snapshot> snapshot(double time) = 0;

    // The longer side gets 15 cells, the shorter as many cells of about the
    // same size as fit; the cells tile the image exactly.
    static std::unique_ptr<TrackStatistics> build(int width, int height);
};

} // namespace tracker

#endif
