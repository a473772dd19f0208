/*
 * Turns finished feature tracks into grids of compressed length. addTrack() remembers a start per
 * id; endTrack() takes it out, adds the length to the life-long grids and queues the ended track.
 * snapshot() trims that queue from its front and rebuilds the recent grids from what remains, so
 * tracks must be ended in time order for the window to hold. The four grids share one size, set in
 * the constructor.
 */
#include "tracker/records/track_statistics.h"

#include "util/base/checked_access.h"
#include "util/base/error.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>

namespace tracker {
namespace {

constexpr int CELLS_ALONG_LONGER_SIDE = 15;
constexpr double RECENT_WINDOW_SECONDS = 15.0;

struct TrackStart {
    double time;
    double x;
    double y;
};

struct Cell {
    int column;
    int row;
};

struct EndedTrack {
    double time;
    double length;
    Cell start;
    Cell end;
};

class TrackStatisticsImplementation : public TrackStatistics {
public:
    // The longer side fixes the cell size, then the shorter is split into a whole number of cells.
    // For 640 x 480, cellWidth is 640 / 15 = 42.67, rows is round(11.25) = 11 and cellHeight
    // becomes 480 / 11 = 43.64. The guard refuses shapes whose rounding gives 0: 3000 x 100 still
    // gets round(0.5) = 1 row, 3001 x 100 throws.
    TrackStatisticsImplementation(int width, int height) {
        // A side that gets no cells would leave the grids empty.
        if (width <= 0 || height <= 0 ||
            2LL * std::min(width, height) * CELLS_ALONG_LONGER_SIDE < std::max(width, height))
            util::throwError("Track statistics cannot grid an image of %d x %d pixels.", width, height);
        int columns, rows;
        if (width >= height) {
            columns = CELLS_ALONG_LONGER_SIDE;
            cellWidth = double(width) / columns;
            rows = static_cast<int>(std::round(height / cellWidth));
            cellHeight = double(height) / rows;
        } else {
            rows = CELLS_ALONG_LONGER_SIDE;
            cellHeight = double(height) / rows;
            columns = static_cast<int>(std::round(width / cellHeight));
            cellWidth = double(width) / columns;
        }
        for (Grid *grid : {&cumulativeStart, &cumulativeEnd, &recentStart, &recentEnd}) grid->setZero(rows, columns);
    }

    void addTrack(double time, const Feature &feature) override {
        open.emplace(feature.id, TrackStart{time, feature.point[0].x, feature.point[0].y});
    }

    void endTrack(double time, const Feature &feature) override {
        // Refers into the map, so the erase must stay after the last use of `start`.
        const TrackStart &start = util::at(open, feature.id);
        double dx = double(feature.point[0].x) - start.x;
        double dy = double(feature.point[0].y) - start.y;
        // Compressed so that a few very long tracks do not swamp the picture.
        double length = std::sqrt(std::sqrt(dx * dx + dy * dy));
        EndedTrack ended{time, length, cellOf(start.x, start.y), cellOf(feature.point[0].x, feature.point[0].y)};
        addAt(cumulativeStart, ended.start, length);
        addAt(cumulativeEnd, ended.end, length);
        endedTracks.push_back(ended);
        open.erase(feature.id);
    }

    std::unique_ptr<Snapshot> snapshot(double time) override {
        // A track that ended exactly 15 seconds ago goes too: at time 20, entries up to 5.0 are
        // dropped. They do not come back for a later call with an earlier time.
        while (!endedTracks.empty() && endedTracks.front().time <= time - RECENT_WINDOW_SECONDS)
            endedTracks.pop_front();
        // Without this reset, tracks still in the queue would be counted again at each snapshot.
        recentStart.setZero();
        recentEnd.setZero();
        for (const EndedTrack &ended : endedTracks) {
            addAt(recentStart, ended.start, ended.length);
            addAt(recentEnd, ended.end, ended.length);
        }
        auto result = std::make_unique<Snapshot>();
        result->cellWidth = cellWidth;
        result->cellHeight = cellHeight;
        result->cumulativeStart = cumulativeStart;
        result->cumulativeEnd = cumulativeEnd;
        result->recentStart = recentStart;
        result->recentEnd = recentEnd;
        return result;
    }

private:
    // Points off the image (a track optical flow carried out of it) are
    // counted in the nearest border cell, so nothing lands outside the grids.
    Cell cellOf(double x, double y) const {
        return Cell{clampedIndex(x / cellWidth, cumulativeStart.cols()),
                    clampedIndex(y / cellHeight, cumulativeStart.rows())};
    }

    // Clamps before the conversion, because casting a double beyond the range of int is undefined.
    // With 15 cells, 3.9 gives 3 and 15.2 gives 14.
    static int clampedIndex(double position, Eigen::Index count) {
        if (!(position >= 0.0)) return 0; // also NaN
        double last = double(count - 1);
        return static_cast<int>(position < last ? position : last);
    }

    static void addAt(Grid &grid, const Cell &cell, double length) { grid(cell.row, cell.column) += length; }

    double cellWidth = 0.0;
    double cellHeight = 0.0;
    std::map<int, TrackStart> open;
    std::deque<EndedTrack> endedTracks;
    Grid cumulativeStart, cumulativeEnd, recentStart, recentEnd;
};

} // namespace

TrackStatistics::~TrackStatistics() = default;

std::unique_ptr<TrackStatistics> TrackStatistics::build(int width, int height) {
    return std::make_unique<TrackStatisticsImplementation>(width, height);
}

} // namespace tracker
