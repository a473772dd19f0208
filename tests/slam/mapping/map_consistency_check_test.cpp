/*
 * Checks that the map search's full consistency check accepts a sound map and reports damage with
 * a specific error code. A small fixture map is built through the map's own calls, then one link
 * is broken and the resulting message is compared. A second map supplies key frames with matching
 * ids, so that pointers into the wrong map can be told from correct ones. The last test goes the
 * other way and confirms that the map's removal calls repair the links they touch.
 */
#include "slam/mapping/map_search.h"

#include "slam/map/map.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A consistent map: key frames 1 -> 2 -> 3 (times 1, 2, 3) and the pending
// key frame 4 after 3; point 10 seen by 1 and 2, 11 by 2 and 3, 12 by 3 and 4.
struct ConsistencyFixture {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    // Holds records that the broken map points into.
    std::unique_ptr<slam::Map> otherMap = slam::Map::build();

    ConsistencyFixture() {
        for (int id = 1; id <= 3; ++id) {
            map->addKeyFrame(id).time = id;
            // Key frame 1 stays without a predecessor, since the oldest one must not have any.
            if (id > 1) map->setPreviousKeyFrame(id, id - 1);
        }
        // The pending key frame has to exist before the loop below, because point 12 is observed
        // by it.
        map->beginNewKeyFrame(4).time = 4;
        map->setPreviousKeyFrame(4, 3);
        for (int id = 10; id <= 12; ++id) {
            map->addMapPoint(id);
            // The offsets give each point two neighbouring observers: 10 gets 1 and 2, 11 gets 2
            // and 3, 12 gets 3 and 4.
            map->addObservation(id - 9, id);
            map->addObservation(id - 8, id);
        }
        // The ids equal those in the main map on purpose: a pointer to one of these looks right by
        // id and differs only in which object it is.
        otherMap->addKeyFrame(2);
        otherMap->addKeyFrame(3);
    }
};

// Returns the text of the raised error, or "<no exception>" when the check passes.
std::string consistencyError(const slam::Map &map) {
    return errorOf([&] { slam::MapSearch::build()->fullConsistencyCheck(map); });
}

TEST(MapConsistencyCheck, EachBrokenLinkRaisesItsOwnCode) {
    using Break = std::function<void(ConsistencyFixture &)>;
    struct Case {
        const char *what;
        Break breakIt;
        std::string expected;
    };
    // The check stops at its first finding, so each break has to leave everything tested earlier
    // intact. Otherwise another code would come out.
    const std::vector<Case> cases = {
        {"consistent", [](ConsistencyFixture &) {}, "<no exception>"},
        {"key frame stored under another id", [](ConsistencyFixture &f) { f.map->keyFrame(2, false).id = 7; },
         "Orvanta error: x:71"},
        {"observed point not in the map", [](ConsistencyFixture &f) { f.map->addObservation(1, 99); },
         "Orvanta error: x:73"},
        // Found while checking 2, whose neighbour 3 lists the missing point.
        {"neighbour's point not in the map", [](ConsistencyFixture &f) { f.map->addObservation(3, 98); },
         "Orvanta error: x:78"},
        {"previous key frame with a larger id", [](ConsistencyFixture &f) { f.map->setPreviousKeyFrame(2, 3); },
         "Orvanta error: x:82"},
        {"previous key frame later in time", [](ConsistencyFixture &f) { f.map->keyFrame(2, false).time = 0.5; },
         "Orvanta error: x:83"},
        {"previous key frame of another map",
         [](ConsistencyFixture &f) { f.map->keyFrame(3, false).previous = &f.otherMap->keyFrame(2, false); },
         "Orvanta error: x:85"},
        {"first key frame with a previous one", [](ConsistencyFixture &f) { f.map->setPreviousKeyFrame(1, 3); },
         "Orvanta error: x:87"},
        {"previous key frame not the one just before", [](ConsistencyFixture &f) { f.map->setPreviousKeyFrame(3, 1); },
         "Orvanta error: x:90"},
        {"later key frame without a previous one", [](ConsistencyFixture &f) { f.map->addKeyFrame(2).time = 2; },
         "Orvanta error: x:92"},
        {"pending key frame's point not in the map", [](ConsistencyFixture &f) { f.map->addObservation(4, 97); },
         "Orvanta error: x:98"},
        {"pending key frame's previous of another map",
         [](ConsistencyFixture &f) { f.map->newKeyFrame()->previous = &f.otherMap->keyFrame(3, false); },
         "Orvanta error: x:103"},
        {"pending key frame not after the newest", [](ConsistencyFixture &f) { f.map->setPreviousKeyFrame(4, 2); },
         "Orvanta error: x:104"},
        {"pending key frame without a previous one",
         [](ConsistencyFixture &f) {
             // Starting the pending key frame afresh is how it comes to have no predecessor.
             f.map->discardNewKeyFrame();
             f.map->beginNewKeyFrame(4);
         },
         "Orvanta error: x:106"},
        {"map point stored under another id", [](ConsistencyFixture &f) { f.map->mapPoint(12).id = 13; },
         "Orvanta error: x:111"},
        {"observer that is no key frame",
         [](ConsistencyFixture &f) {
             // Point 20 itself is valid; only its observer, 9, doesn't exist.
             f.map->addMapPoint(20);
             f.map->addObservation(9, 20);
         },
         "Orvanta error: x:115"},
        {"point listed twice by one key frame", [](ConsistencyFixture &f) { f.map->addObservation(1, 10); },
         "Orvanta error: x:120"},
        // Restarting key frame 3 empties its list but leaves the points' observer sets.
        {"observer that does not list the point",
         [](ConsistencyFixture &f) {
             // Time and predecessor are restored so that the checks on key-frame order still pass
             // and only the observer mismatch is left to find.
             f.map->addKeyFrame(3).time = 3;
             f.map->setPreviousKeyFrame(3, 2);
         },
         "Orvanta error: x:125"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture for every case keeps one break from leaking into the next.
        ConsistencyFixture fixture;
        c.breakIt(fixture);
        EXPECT_EQ(consistencyError(*fixture.map), c.expected);
    }
}

TEST(MapConsistencyCheck, RemovalsThroughTheMapKeepItConsistent) {
    ConsistencyFixture fixture;
    slam::Map &map = *fixture.map;
    map.removeObservation(2, 10);
    map.removeMapPoint(11);
    map.commitNewKeyFrame();
    // Key frame 2 becomes the oldest, so it must lose its predecessor, or the check would raise
    // x:87.
    map.removeKeyFrame(1, false);
    EXPECT_EQ(consistencyError(map), "<no exception>");
    // Key frame 4 pointed to 3. To pass, it must now point to 2, the one just before it, and point
    // 12 must no longer name 3 as an observer.
    map.removeKeyFrame(3, false);
    EXPECT_EQ(consistencyError(map), "<no exception>");
}

} // namespace
