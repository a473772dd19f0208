// Walks every key frame, the pending key frame and every map point of the map
// and turns the first broken link into an internal error. The codes name the
// check that failed and are stable: tests and bug reports refer to them.

#include "slam/mapping/map_consistency_check.h"

#include "slam/map/map.h"
#include "slam/mapping/map_search.h"
#include "util/base/error.h"

#include <algorithm>

namespace slam {
namespace {

enum BrokenLink : int {
    KEY_FRAME_KEY_MISMATCH = 71,
    OBSERVED_POINT_MISSING = 73,
    OBSERVATION_MISSING = 74,
    NEIGHBOR_POINT_MISSING = 78,
    PREVIOUS_NOT_OLDER = 82,
    PREVIOUS_LATER_IN_TIME = 83,
    PREVIOUS_NOT_STORED = 85,
    FIRST_KEY_FRAME_HAS_PREVIOUS = 87,
    PREVIOUS_NOT_ADJACENT = 90,
    LATER_KEY_FRAME_WITHOUT_PREVIOUS = 92,
    PENDING_POINT_MISSING = 98,
    PENDING_OBSERVATION_MISSING = 99,
    PENDING_PREVIOUS_NOT_STORED = 103,
    PENDING_PREVIOUS_NOT_NEWEST = 104,
    PENDING_WITHOUT_PREVIOUS = 106,
    MAP_POINT_KEY_MISMATCH = 111,
    OBSERVER_UNKNOWN = 115,
    POINT_LISTED_TWICE = 120,
    POINT_RECORD_MISMATCH = 122,
    POINT_NOT_LISTED = 125,
};

void requireLink(bool condition, BrokenLink failure) { ORVANTA_ASSERT(condition, static_cast<int>(failure)); }

void checkObservedPoints(const Map &map, const KeyFrame &keyFrame, BrokenLink pointMissing,
                         BrokenLink observationMissing) {
    for (int mapPointId : map.observedMapPointIds(keyFrame.id)) {
        requireLink(map.hasMapPoint(mapPointId), pointMissing);
        requireLink(map.hasObservation(keyFrame.id, mapPointId), observationMissing);
    }
}

void checkStoredKeyFrames(const Map &map, MapSearch &search) {
    const KeyFrame *before = nullptr;
    for (const KeyFrame &keyFrame : map.keyFrames()) {
        // The record stored under another key than its id is not found by it.
        requireLink(map.findKeyFrame(keyFrame.id, false) == &keyFrame, KEY_FRAME_KEY_MISMATCH);
        checkObservedPoints(map, keyFrame, OBSERVED_POINT_MISSING, OBSERVATION_MISSING);
        search.findSecondNeighborMapPoints(
            map, keyFrame, [&](int mapPointId) { requireLink(map.hasMapPoint(mapPointId), NEIGHBOR_POINT_MISSING); },
            true, 1);
        if (const KeyFrame *previous = keyFrame.previous) {
            // Checked first, so that a first key frame with a previous one is
            // reported as such whatever that previous key frame is.
            requireLink(before != nullptr, FIRST_KEY_FRAME_HAS_PREVIOUS);
            requireLink(previous->id < keyFrame.id, PREVIOUS_NOT_OLDER);
            requireLink(keyFrame.time >= previous->time, PREVIOUS_LATER_IN_TIME);
            requireLink(map.findKeyFrame(previous->id, false) == previous, PREVIOUS_NOT_STORED);
            requireLink(before == previous, PREVIOUS_NOT_ADJACENT);
        } else {
            requireLink(before == nullptr, LATER_KEY_FRAME_WITHOUT_PREVIOUS);
        }
        before = &keyFrame;
    }
}

void checkPendingKeyFrame(const Map &map) {
    const KeyFrame *pending = map.newKeyFrame();
    if (!pending) return;
    checkObservedPoints(map, *pending, PENDING_POINT_MISSING, PENDING_OBSERVATION_MISSING);
    if (const KeyFrame *previous = pending->previous) {
        requireLink(map.findKeyFrame(previous->id, false) == previous, PENDING_PREVIOUS_NOT_STORED);
        requireLink(previous == &*map.keyFramesReversed().begin(), PENDING_PREVIOUS_NOT_NEWEST);
    } else {
        requireLink(map.keyFrameCount() == 0, PENDING_WITHOUT_PREVIOUS);
    }
}

void checkMapPoints(const Map &map) {
    for (const MapPoint &point : map.mapPoints()) {
        requireLink(map.hasMapPoint(point.id) && &map.mapPoint(point.id) == &point, MAP_POINT_KEY_MISMATCH);
        for (int observerId : map.observingKeyFrames(point.id)) {
            const KeyFrame *observer = map.findKeyFrame(observerId, true);
            requireLink(observer != nullptr, OBSERVER_UNKNOWN);
            const std::vector<int> &listed = map.observedMapPointIds(observerId);
            const auto first = std::find(listed.begin(), listed.end(), point.id);
            if (first != listed.end())
                requireLink(std::find(first + 1, listed.end(), point.id) == listed.end(), POINT_LISTED_TWICE);
            requireLink(&map.mapPoint(point.id) == &point, POINT_RECORD_MISMATCH);
            requireLink(first != listed.end(), POINT_NOT_LISTED);
        }
    }
}

} // namespace

void checkMapConsistency(const Map &map, MapSearch &search) {
    checkStoredKeyFrames(map, search);
    checkPendingKeyFrame(map);
    checkMapPoints(map);
}

} // namespace slam
