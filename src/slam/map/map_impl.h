/*
 * Keeps the state of a map in tables keyed by id and answers the short look-ups in place. Look-ups
 * written here that return a reference to a record by id go through lookupOrThrow and fail on a
 * missing key, while the add calls written here create the record or return the present one. A new
 * key frame is held apart as the pending one until commitNewKeyFrame copies it into the ordered
 * table. Observations are spread over a record table and lists per key frame and per point, so a
 * change to one has to be carried to the others.
 */
#ifndef ORVANTA_SLAM_MAP_MAP_IMPL_H
#define ORVANTA_SLAM_MAP_MAP_IMPL_H

// The map's one implementation; only the map's own sources include this.
// Ordered tables are std::map and the observation tables node-based hash
// maps, so that records keep their address; flat hash sets hold ids only.
// The map-point tables (observations, observers, per-key-frame lists,
// descriptor stores) are looked up several times per point in every
// adjustment and grow with the map, so they are Abseil's: a flat index of
// nodes, fewer cache misses per look-up than a chain of buckets.

#include "slam/map/map.h"

#include <absl/container/node_hash_map.h>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace slam {

// Thrown messages of missing keys, per kind of table.
constexpr const char *ORDERED_KEY_MESSAGE = "invalid map<K, T> key";
// Used for the Abseil tables as well as the std::unordered_map ones, so the text does not tell
// which container was searched.
constexpr const char *HASHED_KEY_MESSAGE = "invalid unordered_map<K, T> key";
constexpr const char *DESCRIPTOR_KEY_MESSAGE = "absl::container_internal::raw_hash_map<>::at";

// Serves const and mutable tables alike: for a const table, Table is deduced as const and the
// result is a const reference. It uses find instead of operator[], so a missing key throws
// std::out_of_range and does not add an empty record.
template <class Table, class Key>
auto &lookupOrThrow(Table &table, const Key &key, const char *message) {
    auto it = table.find(key);
    if (it == table.end()) throw std::out_of_range(message);
    return it->second;
}

// Both parts are plain ints, so swapped arguments compile without complaint; the key frame always
// comes first. Key frame 4 seeing point 9 is {4, 9}, which is a different key from {9, 4}.
struct ObservationKey {
    int keyFrameId;
    int mapPointId;
    bool operator==(const ObservationKey &other) const {
        return keyFrameId == other.keyFrameId && mapPointId == other.mapPointId;
    }
    // Abseil finds this function through the key's type. It has to combine the same fields that
    // operator== compares, because equal keys must hash alike; a field added to one belongs in the
    // other too.
    template <class State>
    friend State AbslHashValue(State state, const ObservationKey &key) {
        return State::combine(std::move(state), key.keyFrameId, key.mapPointId);
    }
};

// The camera index is part of the key, so one key frame can hold several observations of the same
// landmark, one per camera.
struct LandmarkObservationKey {
    int keyFrameId;
    int landmarkId;
    int cameraIndex;
    bool operator==(const LandmarkObservationKey &other) const {
        return keyFrameId == other.keyFrameId && landmarkId == other.landmarkId && cameraIndex == other.cameraIndex;
    }
};

// The xor ignores the order of the parts, so (1, 2, 0) and (2, 1, 0) get the same hash. They stay
// separate entries because the table then compares them with operator==. Such keys share a bucket,
// which costs time but does not change results.
struct LandmarkObservationKeyHash {
    std::size_t operator()(const LandmarkObservationKey &key) const {
        const std::hash<int> h;
        return h(key.keyFrameId) ^ h(key.landmarkId) ^ h(key.cameraIndex);
    }
};

// The pending key frame is not part of keyFrameTable, so counts and ranges over key frames leave
// it out until it is committed.
class MapImpl final : public Map {
public:
    MapImpl() = default;
    // The observer records point into this map's own tables.
    MapImpl(const MapImpl &) = delete;
    // KeyFrame::previous also points into this map's table, so copied records would refer to the
    // source map. With the copy operations declared as deleted, the class gets no implicit move
    // operations either.
    MapImpl &operator=(const MapImpl &) = delete;

    void clear() override;

    // Key frames (map_key_frames.cpp).
    KeyFrame *newKeyFrame() override { return pending ? &pendingKeyFrame : nullptr; }
    // The flag decides, not the record: pendingKeyFrame keeps its old contents after a commit or a
    // discard.
    const KeyFrame *newKeyFrame() const override { return pending ? &pendingKeyFrame : nullptr; }
    KeyFrame &beginNewKeyFrame(int id) override;
    void discardNewKeyFrame() override;
    KeyFrame &commitNewKeyFrame() override;
    KeyFrame &keyFrame(int id, bool includePending) override;
    const KeyFrame &keyFrame(int id, bool includePending) const override;
    // Gives null for an unknown id, where keyFrame throws. includePending decides whether the
    // pending key frame takes part in the search.
    KeyFrame *findKeyFrame(int id, bool includePending) override;
    const KeyFrame *findKeyFrame(int id, bool includePending) const override;
    void removeKeyFrame(int id, bool includePending) override;
    std::size_t keyFrameCount() const override { return keyFrameTable.size(); }
    KeyFrame &addKeyFrame(int id) override;
    void setPreviousKeyFrame(int id, int previousId) override;
    // Runs in ascending order of id, since the table is a std::map. Adding a key frame does not
    // invalidate the iterators, but erasing the record an iterator stands on does.
    Records<KeyFrame> keyFrames() override {
        return Records<KeyFrame>(keyFrameTable.begin(), keyFrameTable.end(), keyFrameTable.size());
    }
    ConstRecords<KeyFrame> keyFrames() const override {
        return ConstRecords<KeyFrame>(keyFrameTable.begin(), keyFrameTable.end(), keyFrameTable.size());
    }
    // The same records from the highest id down, useful for starting at the latest ids.
    RecordsReversed<KeyFrame> keyFramesReversed() override {
        return RecordsReversed<KeyFrame>(keyFrameTable.rbegin(), keyFrameTable.rend(), keyFrameTable.size());
    }
    ConstRecordsReversed<KeyFrame> keyFramesReversed() const override {
        return ConstRecordsReversed<KeyFrame>(keyFrameTable.rbegin(), keyFrameTable.rend(), keyFrameTable.size());
    }

    Camera &addCamera(int id) override;
    // The test to make before camera(), which throws for an unknown id.
    bool hasCamera(int id) const override { return cameraTable.count(id) > 0; }
    Camera &camera(int id) override { return lookupOrThrow(cameraTable, id, ORDERED_KEY_MESSAGE); }
    const Camera &camera(int id) const override { return lookupOrThrow(cameraTable, id, ORDERED_KEY_MESSAGE); }
    std::size_t cameraCount() const override { return cameraTable.size(); }
    ConstRecords<Camera> cameras() const override {
        return ConstRecords<Camera>(cameraTable.begin(), cameraTable.end(), cameraTable.size());
    }
    void clearCameras() override { cameraTable.clear(); }

    // Map points, observations and descriptors (map_points.cpp).
    bool hasMapPoint(int id) const override { return mapPointTable.count(id) > 0; }
    MapPoint &mapPoint(int id) override { return lookupOrThrow(mapPointTable, id, ORDERED_KEY_MESSAGE); }
    const MapPoint &mapPoint(int id) const override { return lookupOrThrow(mapPointTable, id, ORDERED_KEY_MESSAGE); }
    void removeMapPoint(int id) override;
    Records<MapPoint> mapPoints() override {
        return Records<MapPoint>(mapPointTable.begin(), mapPointTable.end(), mapPointTable.size());
    }
    ConstRecords<MapPoint> mapPoints() const override {
        return ConstRecords<MapPoint>(mapPointTable.begin(), mapPointTable.end(), mapPointTable.size());
    }
    std::size_t mapPointCount() const override { return mapPointTable.size(); }
    void removeMapPoints(const IdSet &ids) override;
    MapPoint &addMapPoint(int id) override;
    ObservationRange keyFrameObservations(int keyFrameId) override;
    ConstObservationRange keyFrameObservations(int keyFrameId) const override;
    void removeKeyFrameObservations(int keyFrameId) override;
    // A point without an entry in mapPointObservers throws here; it does not count as 0.
    std::size_t mapPointObservationCount(int mapPointId) const override {
        return observingKeyFrames(mapPointId).size();
    }
    const std::vector<int> &sortedObservingKeyFrames(int mapPointId) const override;
    const IdSet &observingKeyFrames(int mapPointId) const override {
        return lookupOrThrow(mapPointObservers, mapPointId, HASHED_KEY_MESSAGE);
    }
    // Returns the kept list itself without sorting, so the ascending order rests on the calls that
    // maintain it. The reference is to live data that changes as observers are added or removed.
    const std::vector<PointObserver> &sortedObservers(int mapPointId) override {
        return lookupOrThrow(mapPointObserverRecords, mapPointId, HASHED_KEY_MESSAGE);
    }
    // A key frame just begun or added has an empty list, because startKeyFrameLists creates it. An
    // id without a list throws, so an empty result and a missing key frame can be told apart.
    const std::vector<int> &observedMapPointIds(int keyFrameId) const override {
        return lookupOrThrow(keyFrameMapPoints, keyFrameId, HASHED_KEY_MESSAGE);
    }
    bool hasObservation(int keyFrameId, int mapPointId) const override {
        return observationTable.count({keyFrameId, mapPointId}) > 0;
    }
    // The reference stays valid while other observations are added, since the table is node-based.
    // It ends when this observation is erased.
    Observation &observation(int keyFrameId, int mapPointId) override {
        return lookupOrThrow(observationTable, ObservationKey{keyFrameId, mapPointId}, HASHED_KEY_MESSAGE);
    }
    const Observation &observation(int keyFrameId, int mapPointId) const override {
        return lookupOrThrow(observationTable, ObservationKey{keyFrameId, mapPointId}, HASHED_KEY_MESSAGE);
    }
    Observation *findObservation(int keyFrameId, int mapPointId) override;
    Observation &addObservation(int keyFrameId, int mapPointId) override;
    void removeObservation(int keyFrameId, int mapPointId) override;
    void reorderObservations(int keyFrameId, const std::vector<int> &mapPointIds) override;
    bool hasDescriptorObservations(int mapPointId) const override;
    DescriptorObservationRange descriptorObservations(int mapPointId) const override;
    void clearDescriptorObservations(int mapPointId) override;
    void addDescriptorObservation(int mapPointId, const DescriptorObservationBase &keyPoint,
                                  const std::uint8_t *descriptor, std::uint64_t size) override;
    void addDescriptorObservation(int mapPointId, const DescriptorObservation &observation,
                                  std::uint64_t size) override;
    void copyDescriptorObservations(int mapPointId, Map &target) const override;

    // Landmarks (map_landmarks.cpp).
    bool hasLandmark(int id) const override { return landmarkTable.count(id) > 0; }
    Landmark &landmark(int id) override;
    const Landmark &landmark(int id) const override;
    Landmark &addLandmark(int id) override;
    void removeLandmark(int id) override;
    Records<Landmark> landmarks() override {
        return Records<Landmark>(landmarkTable.begin(), landmarkTable.end(), landmarkTable.size());
    }
    ConstRecords<Landmark> landmarks() const override {
        return ConstRecords<Landmark>(landmarkTable.begin(), landmarkTable.end(), landmarkTable.size());
    }
    std::size_t landmarkCount() const override { return landmarkTable.size(); }
    LandmarkObservationRange keyFrameLandmarkObservations(int keyFrameId) override;
    ConstLandmarkObservationRange keyFrameLandmarkObservations(int keyFrameId) const override;
    // Tells whether the list exists, not whether it holds anything: startKeyFrameLists creates an
    // empty one with the key frame.
    bool hasLandmarkObservationList(int keyFrameId) const override { return keyFrameLandmarks.count(keyFrameId) > 0; }
    std::size_t landmarkObservationCount(int landmarkId) const override {
        return lookupOrThrow(landmarkObservers, landmarkId, HASHED_KEY_MESSAGE).size();
    }
    // Asks about one camera; the same landmark seen through another camera index is a separate
    // entry.
    bool hasLandmarkObservation(int keyFrameId, int landmarkId, int cameraIndex) const override {
        return landmarkObservationTable.count({keyFrameId, landmarkId, cameraIndex}) > 0;
    }
    LandmarkObservation &landmarkObservation(int keyFrameId, int landmarkId, int cameraIndex) override {
        return lookupOrThrow(landmarkObservationTable, LandmarkObservationKey{keyFrameId, landmarkId, cameraIndex},
                             HASHED_KEY_MESSAGE);
    }
    const LandmarkObservation &landmarkObservation(int keyFrameId, int landmarkId, int cameraIndex) const override {
        return lookupOrThrow(landmarkObservationTable, LandmarkObservationKey{keyFrameId, landmarkId, cameraIndex},
                             HASHED_KEY_MESSAGE);
    }
    LandmarkObservation &addLandmarkObservation(int keyFrameId, int landmarkId, int cameraIndex) override;
    void removeLandmarkObservations(int keyFrameId, int landmarkId) override;

    // Links, priors and side records (map_side_records.cpp).
    OdometryLink &addOdometryLink(int fromId, int toId) override { return odometryLinkTable[{fromId, toId}]; }
    // Links are directed: one stored from 3 to 4 is found with (3, 4) and not with (4, 3).
    OdometryLink &odometryLink(int fromId, int toId) override {
        return lookupOrThrow(odometryLinkTable, std::make_pair(fromId, toId), ORDERED_KEY_MESSAGE);
    }
    const OdometryLink &odometryLink(int fromId, int toId) const override {
        return lookupOrThrow(odometryLinkTable, std::make_pair(fromId, toId), ORDERED_KEY_MESSAGE);
    }
    OdometryLink *findOdometryLink(int fromId, int toId) override;
    bool hasOdometryLink(int fromId, int toId) const override { return odometryLinkTable.count({fromId, toId}) > 0; }
    // Returns 1 if a link was erased and 0 if there was none, so callers may try a pair without
    // testing it first.
    std::size_t removeOdometryLink(int fromId, int toId) override { return odometryLinkTable.erase({fromId, toId}); }
    const OdometryLinkTable &odometryLinks() const override { return odometryLinkTable; }
    LoopClosureLink &addLoopClosure(int fromId, int toId) override;
    bool hasLoopClosure(int fromId, int toId) const override;
    LoopClosureLink &loopClosure(int fromId, int toId) override;
    Records<LoopClosureLink> loopClosures(int fromId) override;
    ConstRecords<LoopClosureLink> loopClosures(int fromId) const override;
    const std::vector<KeyFramePrior> &keyFramePriors(int keyFrameId) const override;
    KeyFramePrior &addKeyFramePrior(int keyFrameId) override;
    // Drops the priors of all kinds for the key frame, and does nothing if it has none.
    void removeKeyFramePriors(int keyFrameId) override { priorTable.erase(keyFrameId); }
    KeyFramePrior *keyFramePrior(int keyFrameId, int kind) override;
    void removeKeyFramePrior(int keyFrameId, int kind) override;
    bool hasFrameKeyPoints(int keyFrameId) const override { return frameKeyPointTable.count(keyFrameId) > 0; }
    FrameKeyPoints &frameKeyPoints(int keyFrameId) override {
        return lookupOrThrow(frameKeyPointTable, keyFrameId, ORDERED_KEY_MESSAGE);
    }
    const FrameKeyPoints &frameKeyPoints(int keyFrameId) const override {
        return lookupOrThrow(frameKeyPointTable, keyFrameId, ORDERED_KEY_MESSAGE);
    }
    // Returns the present record unchanged if there is one, so a caller that wants a fresh record
    // has to reset it.
    FrameKeyPoints &addFrameKeyPoints(int keyFrameId) override { return frameKeyPointTable[keyFrameId]; }
    std::size_t removeFrameKeyPoints(int keyFrameId) override { return frameKeyPointTable.erase(keyFrameId); }
    bool hasRollingShutterMotion(int keyFrameId) const override { return rollingShutterTable.count(keyFrameId) > 0; }
    RollingShutterMotion &rollingShutterMotion(int keyFrameId) override {
        return lookupOrThrow(rollingShutterTable, keyFrameId, ORDERED_KEY_MESSAGE);
    }
    const RollingShutterMotion &rollingShutterMotion(int keyFrameId) const override {
        return lookupOrThrow(rollingShutterTable, keyFrameId, ORDERED_KEY_MESSAGE);
    }
    RollingShutterMotion &addRollingShutterMotion(int keyFrameId) override { return rollingShutterTable[keyFrameId]; }
    bool hasInvalidValues() const override;
    // The size in bytes of one descriptor, shared by the whole map; it starts at 0.
    std::uint64_t descriptorSize() const override { return descriptorBytes; }
    SpeedAndBias &addSpeedAndBias(int keyFrameId) override { return speedAndBiasTable[keyFrameId]; }
    bool hasSpeedAndBias(int keyFrameId) const override { return speedAndBiasTable.count(keyFrameId) > 0; }
    SpeedAndBias &speedAndBias(int keyFrameId) override {
        return lookupOrThrow(speedAndBiasTable, keyFrameId, ORDERED_KEY_MESSAGE);
    }
    const SpeedAndBias &speedAndBias(int keyFrameId) const override {
        return lookupOrThrow(speedAndBiasTable, keyFrameId, ORDERED_KEY_MESSAGE);
    }
    std::size_t speedAndBiasCount() const override { return speedAndBiasTable.size(); }
    // Meaningful only while hasDensePrior() is true, because clearing does not reset this record.
    const solver::MarginalPrior &densePrior() const override { return densePriorRecord; }
    const std::vector<VariableId> &densePriorVariables() const override { return densePriorVariableList; }
    void setDensePrior(const solver::MarginalPrior &prior, const std::vector<VariableId> &variables) override;
    // Emptying the variable list is enough to drop the prior, since hasDensePrior looks at nothing
    // else. The old densePriorRecord stays in memory until it is overwritten.
    void clearDensePrior() override { densePriorVariableList.clear(); }
    bool isAbsoluteAligned() const override { return absoluteAligned; }
    void setAbsoluteAligned(bool aligned) override { absoluteAligned = aligned; }
    // The variable list doubles as the flag, so a prior over no variables counts as none.
    bool hasDensePrior() const override { return !densePriorVariableList.empty(); }

    // Sets the descriptor size and replaces the point's store (the
    // receiving end of copyDescriptorObservations).
    void receiveDescriptorStore(int mapPointId, const DescriptorStore &store, std::uint64_t size);

private:
    // Everything a key frame owns besides its observations: landmark
    // observations, loop closures from and to it, priors, key points,
    // rolling-shutter motion, speed and bias, and both of its lists.
    void removeSideRecords(int keyFrameId);
    // Has to run while the key frame's entry in keyFrameLandmarks still exists; removeSideRecords
    // therefore calls it first.
    void removeLandmarksOfKeyFrame(int keyFrameId);
    // Drops the pending key frame (discardNewKeyFrame and removeKeyFrame).
    void removePendingKeyFrame();
    // Used both for a pending key frame and for one added directly.
    void startKeyFrameLists(int keyFrameId);
    // The observer's entry in the point's record list, added or re-pointed.
    void recordObserver(int mapPointId, int keyFrameId, Observation &observation);
    void forgetObserver(int mapPointId, int keyFrameId);

    std::uint64_t descriptorBytes = 0;
    // Whether pendingKeyFrame counts at all; read it before using that record.
    bool pending = false;
    // A member with a fixed address, so references to it survive from beginNewKeyFrame on, but
    // after a commit they refer to this old copy and not to the stored key frame.
    KeyFrame pendingKeyFrame;
    // KeyFrame::previous holds addresses of these records. A std::map keeps them in place when
    // others are added or erased, so a container that moves its elements could not replace it.
    std::map<int, KeyFrame> keyFrameTable;
    std::map<int, MapPoint> mapPointTable;
    std::map<int, Landmark> landmarkTable;
    std::map<int, Camera> cameraTable;
    // The outer key is the key frame a closure starts from and the inner key the one it leads to.
    // A closure from 7 to 2 is found at [7][2].
    std::map<int, std::map<int, LoopClosureLink>> loopClosureTable;
    OdometryLinkTable odometryLinkTable;
    // A key frame can have several priors, of the same or different kinds, told apart by their
    // kind field.
    std::unordered_map<int, std::vector<KeyFramePrior>> priorTable;
    std::map<int, FrameKeyPoints> frameKeyPointTable;
    std::map<int, RollingShutterMotion> rollingShutterTable;
    // Handed out for key frames without loop closures or priors; never filled.
    std::map<int, LoopClosureLink> noLoopClosures;
    // Lets keyFramePriors return a reference to an empty list, without adding an entry to
    // priorTable from a const call.
    const std::vector<KeyFramePrior> noPriors{};
    std::map<int, SpeedAndBias> speedAndBiasTable;
    solver::MarginalPrior densePriorRecord;
    // Also decides whether there is a dense prior: empty means none.
    std::vector<VariableId> densePriorVariableList;
    bool absoluteAligned = false;

    // The reverse of keyFrameMapPoints: this one goes from a point to the key frames that see it,
    // the other from a key frame to its points. Both have to change together with
    // observationTable.
    absl::node_hash_map<int, IdSet> mapPointObservers;
    absl::node_hash_map<int, std::vector<int>> keyFrameMapPoints;
    // One record per pair of key frame and point. PointObserver entries refer to these records, so
    // erasing one calls for dropping its entry as well.
    absl::node_hash_map<ObservationKey, Observation> observationTable;
    // Each point's observers ascending with their records (which keep their
    // address in the node-based table above), kept beside the observer sets.
    absl::node_hash_map<int, std::vector<PointObserver>> mapPointObserverRecords;
    absl::node_hash_map<int, DescriptorStore> descriptorStores;
    std::unordered_map<int, IdSet> landmarkObservers;
    std::unordered_map<int, std::vector<std::pair<int, int>>> keyFrameLandmarks;
    std::unordered_map<LandmarkObservationKey, LandmarkObservation, LandmarkObservationKeyHash>
        landmarkObservationTable;

    // Reused by the bulk removals and sortedObservingKeyFrames.
    IdSet scratchMapPoints;
    IdSet scratchKeyFrames;
    std::vector<int> scratchLandmarks;
    // Mutable so that the const sortedObservingKeyFrames can fill it; const calls on the same map
    // therefore share this buffer.
    mutable std::vector<int> scratchSorted;
};

} // namespace slam

#endif
