// The map's landmarks (visual markers) and key frames' observations of them.

#include "slam/map/map_impl.h"

#include "util/base/error.h"

#include <algorithm>

namespace slam {
namespace {

// Handed to the assertion in landmark() as the code for an id that landmarkTable doesn't hold.
constexpr int LANDMARK_MISSING = 5404;

// Drops every pair of the landmark, whatever its camera index: taking id 9 out of (9,0), (4,0),
// (9,1) leaves (4,0). The remaining pairs keep their order.
void unlistLandmark(std::vector<std::pair<int, int>> &list, int landmarkId) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto &pair) { return pair.first == landmarkId; }),
               list.end());
}

} // namespace

// Looks up with find, as operator[] would insert an empty record for an unknown id; here such an
// id fails the assertion.
Landmark &MapImpl::landmark(int id) {
    auto it = landmarkTable.find(id);
    ORVANTA_ASSERT(it != landmarkTable.end(), LANDMARK_MISSING);
    return it->second;
}

// Borrows the lookup and assertion of the overload above, which only reads the table, so casting
// const away changes nothing in the map.
const Landmark &MapImpl::landmark(int id) const { return const_cast<MapImpl *>(this)->landmark(id); }

// An id already in use keeps its record and that record's other fields, but starts again with no
// observers.
Landmark &MapImpl::addLandmark(int id) {
    Landmark &landmark = landmarkTable[id];
    landmark.id = id;
    landmarkObservers[id].clear();
    return landmark;
}

void MapImpl::removeLandmark(int id) {
    // A reference into landmarkObservers, so the set has to stay until the loop is done and is
    // erased last.
    const IdSet &observers = lookupOrThrow(landmarkObservers, id, HASHED_KEY_MESSAGE);
    for (int keyFrameId : observers) {
        auto list = keyFrameLandmarks.find(keyFrameId);
        if (list != keyFrameLandmarks.end()) unlistLandmark(list->second, id);
    }
    landmarkTable.erase(id);
    landmarkObservers.erase(id);
}

LandmarkObservationRange MapImpl::keyFrameLandmarkObservations(int keyFrameId) {
    return LandmarkObservationRange(lookupOrThrow(keyFrameLandmarks, keyFrameId, HASHED_KEY_MESSAGE),
                                    {this, keyFrameId});
}

ConstLandmarkObservationRange MapImpl::keyFrameLandmarkObservations(int keyFrameId) const {
    return ConstLandmarkObservationRange(lookupOrThrow(keyFrameLandmarks, keyFrameId, HASHED_KEY_MESSAGE),
                                         {this, keyFrameId});
}

// Observations are keyed by key frame, landmark and camera, observers by key frame alone. Landmark
// 9 seen by key frame 4 through cameras 0 and 1 gives two table entries and the pairs (9,0) and
// (9,1), but 4 is among the observers once.
LandmarkObservation &MapImpl::addLandmarkObservation(int keyFrameId, int landmarkId, int cameraIndex) {
    LandmarkObservation &observation = landmarkObservationTable[{keyFrameId, landmarkId, cameraIndex}];
    observation.landmarkId = landmarkId;
    observation.cameraIndex = cameraIndex;
    landmarkObservers[landmarkId].insert(keyFrameId);
    keyFrameLandmarks[keyFrameId].emplace_back(landmarkId, cameraIndex);
    return observation;
}

void MapImpl::removeLandmarkObservations(int keyFrameId, int landmarkId) {
    // Both lookups come before the first change, so that an unknown landmark or key frame leaves
    // the links as they were.
    IdSet &observers = lookupOrThrow(landmarkObservers, landmarkId, HASHED_KEY_MESSAGE);
    auto &list = lookupOrThrow(keyFrameLandmarks, keyFrameId, HASHED_KEY_MESSAGE);
    observers.erase(keyFrameId);
    unlistLandmark(list, landmarkId);
    // Comes last, because removeLandmark erases the set that `observers` refers to.
    if (observers.empty()) removeLandmark(landmarkId);
}

void MapImpl::removeLandmarksOfKeyFrame(int keyFrameId) {
    auto list = keyFrameLandmarks.find(keyFrameId);
    if (list == keyFrameLandmarks.end()) return;
    // The list changes below; walk a copy of its landmark ids.
    scratchLandmarks.clear();
    for (const auto &pair : list->second) scratchLandmarks.push_back(pair.first);
    for (int landmarkId : scratchLandmarks) {
        auto observers = landmarkObservers.find(landmarkId);
        if (observers == landmarkObservers.end()) continue;
        if (observers->second.size() > 1) {
            observers->second.erase(keyFrameId);
            unlistLandmark(list->second, landmarkId);
            if (observers->second.empty()) removeLandmark(landmarkId);
        } else {
            removeLandmark(landmarkId);
        }
    }
}

} // namespace slam
