// The map's points, their observations by key frames (kept in both
// directions) and their descriptor stores.

#include "slam/map/map_impl.h"

#include "util/base/error.h"

#include <algorithm>

namespace slam {
namespace {

constexpr int FOREIGN_TARGET_MAP = 5406;
constexpr int NOT_A_REORDERING = 5408;

} // namespace

// Makes an entry in all four tables, so that later lookups of the point succeed before it has any
// observation or descriptor. For an id already in use, observers and descriptors are emptied while
// the other fields of its record stay.
MapPoint &MapImpl::addMapPoint(int id) {
    mapPointObservers[id].clear();
    mapPointObserverRecords[id].clear();
    descriptorStores[id].clear();
    MapPoint &point = mapPointTable[id];
    point.id = id;
    return point;
}

// Passes scratchMapPoints itself as the argument, so removeMapPoints must not use that set as
// working storage.
void MapImpl::removeMapPoint(int id) {
    scratchMapPoints.clear();
    scratchMapPoints.insert(id);
    removeMapPoints(scratchMapPoints);
}

void MapImpl::removeMapPoints(const IdSet &ids) {
    // Every lookup first, so that a missing point changes nothing.
    for (int id : ids) lookupOrThrow(mapPointObservers, id, HASHED_KEY_MESSAGE);
    // Gathers the affected key frames first, so that each list is filtered once however many of
    // the removed points it holds.
    scratchKeyFrames.clear();
    for (int id : ids) {
        // find needs no check here, since the loop above has already looked up each id.
        for (int keyFrameId : mapPointObservers.find(id)->second) {
            observationTable.erase({keyFrameId, id});
            scratchKeyFrames.insert(keyFrameId);
        }
    }
    for (int keyFrameId : scratchKeyFrames) {
        auto list = keyFrameMapPoints.find(keyFrameId);
        if (list == keyFrameMapPoints.end()) continue;
        auto &pointIds = list->second;
        // Takes out all the removed points in one pass and keeps the order of the rest: removing
        // {3, 5} from 7, 3, 5, 8 leaves 7, 8.
        pointIds.erase(std::remove_if(pointIds.begin(), pointIds.end(), [&](int m) { return ids.contains(m); }),
                       pointIds.end());
    }
    // The observer sets go last, as the first pass reads them to find the observations and key
    // frames.
    for (int id : ids) {
        mapPointTable.erase(id);
        mapPointObservers.erase(id);
        mapPointObserverRecords.erase(id);
        descriptorStores.erase(id);
    }
}

ObservationRange MapImpl::keyFrameObservations(int keyFrameId) {
    return ObservationRange(observedMapPointIds(keyFrameId), {this, keyFrameId});
}

ConstObservationRange MapImpl::keyFrameObservations(int keyFrameId) const {
    return ConstObservationRange(observedMapPointIds(keyFrameId), {this, keyFrameId});
}

void MapImpl::removeKeyFrameObservations(int keyFrameId) {
    std::vector<int> &list = lookupOrThrow(keyFrameMapPoints, keyFrameId, HASHED_KEY_MESSAGE);
    // Checks each point before anything changes, which also lets the loop below use find without a
    // test.
    for (int id : list) lookupOrThrow(mapPointObservers, id, HASHED_KEY_MESSAGE);
    IdSet &unseen = scratchMapPoints;
    unseen.clear();
    for (int id : list) {
        observationTable.erase({keyFrameId, id});
        IdSet &observers = mapPointObservers.find(id)->second;
        observers.erase(keyFrameId);
        forgetObserver(id, keyFrameId);
        // Removal waits until the loop is over. The list can name a point twice, and erasing its
        // observer set at once would make the second find fail.
        if (observers.empty()) unseen.insert(id);
    }
    // Emptied, not erased, so that the key frame can still be looked up afterwards. The unseen
    // points have no observers left, so removeMapPoints has only their own records to drop.
    list.clear();
    // removeMapPoints works on its own key-frame scratch set, not this one.
    removeMapPoints(unseen);
}

// The result is a shared scratch vector that the next call overwrites, even one for another point.
// Copy it to keep it.
const std::vector<int> &MapImpl::sortedObservingKeyFrames(int mapPointId) const {
    // The records are kept ascending.
    const std::vector<PointObserver> &records = lookupOrThrow(mapPointObserverRecords, mapPointId, HASHED_KEY_MESSAGE);
    scratchSorted.clear();
    for (const PointObserver &record : records) scratchSorted.push_back(record.keyFrameId);
    return scratchSorted;
}

Observation *MapImpl::findObservation(int keyFrameId, int mapPointId) {
    auto it = observationTable.find({keyFrameId, mapPointId});
    return it == observationTable.end() ? nullptr : &it->second;
}

// The observer record keeps a pointer to the table entry, so the entry must stay at its address
// for as long as the record exists. Adding the same pair again reuses the entry with its
// measurements emptied.
Observation &MapImpl::addObservation(int keyFrameId, int mapPointId) {
    Observation &observation = observationTable[{keyFrameId, mapPointId}];
    observation.mapPointId = mapPointId;
    observation.measurements.clear();
    mapPointObservers[mapPointId].insert(keyFrameId);
    recordObserver(mapPointId, keyFrameId, observation);
    keyFrameMapPoints[keyFrameId].push_back(mapPointId);
    return observation;
}

// A binary search keeps the records ascending with one per key frame. With records for 2, 5 and 9,
// key frame 7 goes in before 9, while 5 only has its pointer replaced.
void MapImpl::recordObserver(int mapPointId, int keyFrameId, Observation &observation) {
    std::vector<PointObserver> &records = mapPointObserverRecords[mapPointId];
    const auto at = std::lower_bound(records.begin(), records.end(), keyFrameId,
                                     [](const PointObserver &r, int id) { return r.keyFrameId < id; });
    if (at != records.end() && at->keyFrameId == keyFrameId) {
        at->observation = &observation;
    } else {
        records.insert(at, {keyFrameId, &observation});
    }
}

// Does nothing when the point has no records or the key frame isn't among them. The search depends
// on the ascending order that recordObserver keeps.
void MapImpl::forgetObserver(int mapPointId, int keyFrameId) {
    const auto found = mapPointObserverRecords.find(mapPointId);
    if (found == mapPointObserverRecords.end()) return;
    std::vector<PointObserver> &records = found->second;
    const auto at = std::lower_bound(records.begin(), records.end(), keyFrameId,
                                     [](const PointObserver &r, int id) { return r.keyFrameId < id; });
    if (at != records.end() && at->keyFrameId == keyFrameId) records.erase(at);
}

void MapImpl::removeObservation(int keyFrameId, int mapPointId) {
    IdSet &observers = lookupOrThrow(mapPointObservers, mapPointId, HASHED_KEY_MESSAGE);
    std::vector<int> &list = lookupOrThrow(keyFrameMapPoints, keyFrameId, HASHED_KEY_MESSAGE);
    observers.erase(keyFrameId);
    // The record goes before the observation it points to is erased from observationTable.
    forgetObserver(mapPointId, keyFrameId);
    list.erase(std::remove(list.begin(), list.end(), mapPointId), list.end());
    observationTable.erase({keyFrameId, mapPointId});
    // Must be the last step, because removing the point erases the set behind `observers`.
    if (observers.empty()) removeMapPoint(mapPointId);
}

// Compares sorted copies, so repeated ids count as well: a list 4, 7, 9 accepts 9, 4, 7 but not 4,
// 7, 7. The stored list changes only after the check.
void MapImpl::reorderObservations(int keyFrameId, const std::vector<int> &mapPointIds) {
    std::vector<int> &list = lookupOrThrow(keyFrameMapPoints, keyFrameId, HASHED_KEY_MESSAGE);
    std::vector<int> sortedList = list;
    std::vector<int> sortedOrder = mapPointIds;
    std::sort(sortedList.begin(), sortedList.end());
    std::sort(sortedOrder.begin(), sortedOrder.end());
    ORVANTA_ASSERT(sortedList == sortedOrder, NOT_A_REORDERING);
    list = mapPointIds;
}

bool MapImpl::hasDescriptorObservations(int mapPointId) const {
    return lookupOrThrow(descriptorStores, mapPointId, DESCRIPTOR_KEY_MESSAGE).size() > 0;
}

DescriptorObservationRange MapImpl::descriptorObservations(int mapPointId) const {
    return DescriptorObservationRange(lookupOrThrow(descriptorStores, mapPointId, DESCRIPTOR_KEY_MESSAGE));
}

// Unlike the lookups around it, this creates an empty store when the point has none.
void MapImpl::clearDescriptorObservations(int mapPointId) { descriptorStores[mapPointId].clear(); }

void MapImpl::addDescriptorObservation(int mapPointId, const DescriptorObservationBase &keyPoint,
                                       const std::uint8_t *descriptor, std::uint64_t size) {
    // One size serves the whole map: the latest call sets it, and copyDescriptorObservations hands
    // it to the target.
    descriptorBytes = size;
    lookupOrThrow(descriptorStores, mapPointId, DESCRIPTOR_KEY_MESSAGE).reserveForAppend(keyPoint, descriptor, size);
}

void MapImpl::addDescriptorObservation(int mapPointId, const DescriptorObservation &observation, std::uint64_t size) {
    // A view carries its key point; any other observation is asked for
    // its descriptor only.
    const auto *view = dynamic_cast<const DescriptorObservationBase *>(&observation);
    // The default key point is a temporary that lasts until the call returns.
    addDescriptorObservation(mapPointId, view ? *view : DescriptorObservationBase{}, observation.descriptor(), size);
}

void MapImpl::copyDescriptorObservations(int mapPointId, Map &target) const {
    const DescriptorStore &store = lookupOrThrow(descriptorStores, mapPointId, DESCRIPTOR_KEY_MESSAGE);
    // The pointer form of the cast yields null for another kind of Map, which the assertion then
    // catches before the target is touched.
    auto *impl = dynamic_cast<MapImpl *>(&target);
    ORVANTA_ASSERT(impl, FOREIGN_TARGET_MAP);
    impl->receiveDescriptorStore(mapPointId, store, descriptorBytes);
}

// Replaces the target's store instead of appending to it, and creates the entry if there is none.
void MapImpl::receiveDescriptorStore(int mapPointId, const DescriptorStore &store, std::uint64_t size) {
    descriptorBytes = size;
    descriptorStores[mapPointId] = store;
}

} // namespace slam
