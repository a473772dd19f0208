/*
 * Checks how finished feature tracks are turned into weights on a coarse grid over the image. A
 * track is opened under its feature's id with addTrack and closed with endTrack, which takes the
 * root of the distance travelled and adds it to the cell of the start point in one grid and of the
 * end point in another. A snapshot then gives these grids as of the time passed in: cumulative
 * ones over the whole run, and recent ones that forget a track once its end is fifteen seconds
 * old. Each test builds its own statistics object, so no open track carries over.
 */
#include "tracker/records/track_statistics.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using tracker::Feature;
using tracker::TrackStatistics;

// Sets only the id and the first view's point; the other fields keep their defaults.
Feature at(int id, float x, float y) {
    Feature feature;
    feature.id = id;
    feature.point[0] = {x, y};
    return feature;
}

TEST(TrackStatistics, GridGeometry) {
    struct Case {
        int width, height, rows, columns;
        double cellWidth, cellHeight;
    };
    // The longer side gets 15 cells and the shorter one its share, rounded: 15 * 480 / 640 = 11.25
    // gives 11, and 15 * 10 / 300 = 0.5 still gives 1.
    for (Case c : {Case{640, 480, 11, 15, 640.0 / 15, 480.0 / 11}, Case{480, 640, 15, 11, 480.0 / 11, 640.0 / 15},
                   Case{1280, 720, 8, 15, 1280.0 / 15, 720.0 / 8}, Case{300, 10, 1, 15, 20.0, 10.0}}) {
        auto snapshot = TrackStatistics::build(c.width, c.height)->snapshot(0.0);
        EXPECT_EQ(snapshot->cumulativeStart.rows(), c.rows) << c.width << "x" << c.height;
        EXPECT_EQ(snapshot->cumulativeStart.cols(), c.columns);
        EXPECT_DOUBLE_EQ(snapshot->cellWidth, c.cellWidth);
        EXPECT_DOUBLE_EQ(snapshot->cellHeight, c.cellHeight);
        for (const auto *grid : {&snapshot->cumulativeEnd, &snapshot->recentStart, &snapshot->recentEnd}) {
            EXPECT_EQ(grid->rows(), c.rows);
            EXPECT_EQ(grid->cols(), c.columns);
            EXPECT_EQ(grid->sum(), 0.0);
        }
    }
}

// One pixel wider than the 300 x 10 case above, 15 * 10 / 301 is just under 0.5 and rounds to no
// rows at all.
TEST(TrackStatistics, ImagesWithoutCellsAcrossAreRefused) {
    EXPECT_EQ(errorOf([] { TrackStatistics::build(301, 10); }),
              "Orvanta error: Track statistics cannot grid an image of 301 x 10 pixels.");
    EXPECT_EQ(errorOf([] { TrackStatistics::build(0, 480); }),
              "Orvanta error: Track statistics cannot grid an image of 0 x 480 pixels.");
}

TEST(TrackStatistics, EndedTrackAddsRootOfDistanceToStartAndEndCells) {
    auto statistics = TrackStatistics::build(640, 480);
    statistics->addTrack(1.0, at(7, 10.0f, 10.0f));
    statistics->endTrack(2.0, at(7, 10.0f, 266.0f)); // moved 256 px: length 16
    statistics->addTrack(1.0, at(8, 100.0f, 100.0f));
    statistics->endTrack(2.0, at(8, 100.0f, 100.0f)); // did not move: length 0
    auto snapshot = statistics->snapshot(2.0);
    EXPECT_DOUBLE_EQ(snapshot->cumulativeStart(0, 0), 16.0);
    // Cells are indexed row first: 266 / 43.64 is 6.1, so the end lies in row 6, column 0.
    EXPECT_DOUBLE_EQ(snapshot->cumulativeEnd(int(266 / (480.0 / 11)), 0), 16.0);
    EXPECT_DOUBLE_EQ(snapshot->cumulativeStart.sum(), 16.0);
    EXPECT_DOUBLE_EQ(snapshot->cumulativeEnd.sum(), 16.0);
    EXPECT_EQ(snapshot->recentStart, snapshot->cumulativeStart);
    EXPECT_EQ(snapshot->recentEnd, snapshot->cumulativeEnd);
}

TEST(TrackStatistics, SecondAddKeepsTheFirstStart) {
    auto statistics = TrackStatistics::build(640, 480);
    statistics->addTrack(1.0, at(3, 0.0f, 0.0f));
    statistics->addTrack(5.0, at(3, 600.0f, 400.0f));
    statistics->endTrack(6.0, at(3, 4.0f, 0.0f));
    auto snapshot = statistics->snapshot(6.0);
    // The root of the 4 px from (0, 0); had the second add replaced the start, this cell would be
    // empty.
    EXPECT_DOUBLE_EQ(snapshot->cumulativeStart(0, 0), 2.0);
}

TEST(TrackStatistics, EndingATrackThatIsNotOpenThrowsAndChangesNothing) {
    auto statistics = TrackStatistics::build(640, 480);
    EXPECT_EQ(messageOf<std::out_of_range>([&] { statistics->endTrack(1.0, at(1, 5.0f, 5.0f)); }),
              "invalid map<K, T> key");
    statistics->addTrack(1.0, at(2, 5.0f, 5.0f));
    statistics->endTrack(2.0, at(2, 21.0f, 5.0f));
    EXPECT_EQ(messageOf<std::out_of_range>([&] { statistics->endTrack(3.0, at(2, 5.0f, 5.0f)); }),
              "invalid map<K, T> key");
    // Only the completed track counts: 16 px, root 4.
    EXPECT_DOUBLE_EQ(statistics->snapshot(3.0)->cumulativeStart.sum(), 4.0);
}

TEST(TrackStatistics, RecentGridsCoverTheLastFifteenSeconds) {
    auto statistics = TrackStatistics::build(640, 480);
    statistics->addTrack(0.0, at(1, 0.0f, 0.0f));
    statistics->endTrack(10.0, at(1, 1.0f, 0.0f));
    statistics->addTrack(0.0, at(2, 0.0f, 0.0f));
    statistics->endTrack(10.5, at(2, 16.0f, 0.0f));
    // At 25.0 the first record is exactly 15 s old and drops; the second stays.
    auto snapshot = statistics->snapshot(25.0);
    // Age runs from the end of a track, not its start: both began at 0.0, but the second ended
    // 14.5 s ago and leaves its root of 16.
    EXPECT_DOUBLE_EQ(snapshot->recentStart.sum(), 4.0);
    EXPECT_DOUBLE_EQ(snapshot->recentEnd.sum(), 4.0);
    EXPECT_DOUBLE_EQ(snapshot->cumulativeStart.sum(), 5.0);
    EXPECT_DOUBLE_EQ(statistics->snapshot(100.0)->recentStart.sum(), 0.0);
}

TEST(TrackStatistics, PointsOffTheImageCountInBorderCells) {
    auto statistics = TrackStatistics::build(640, 480);
    statistics->addTrack(0.0, at(1, 630.0f, 470.0f));
    statistics->endTrack(1.0, at(1, 640.0f + 2e6f, 480.0f)); // carried out of the image
    statistics->addTrack(0.0, at(2, 5.0f, 5.0f));
    statistics->endTrack(1.0, at(2, -3.0f, -50.0f));
    auto snapshot = statistics->snapshot(1.0);
    // The grid is 11 x 15, so (10, 14) is the last cell; coordinates past an edge are held to the
    // nearest row and column.
    EXPECT_GT(snapshot->cumulativeEnd(10, 14), 0.0);
    EXPECT_GT(snapshot->cumulativeEnd(0, 0), 0.0);
    EXPECT_DOUBLE_EQ(snapshot->cumulativeEnd.sum(), snapshot->cumulativeStart.sum());
}

} // namespace
