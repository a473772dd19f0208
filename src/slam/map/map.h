#ifndef ORVANTA_SLAM_MAP_MAP_H
#define ORVANTA_SLAM_MAP_MAP_H

// The SLAM map: key frames (and one pending key frame being built), map
// points, cameras, landmarks, the observations between them, links, priors
// and per-key-frame side records, in keyed tables. It keeps both directions
// of every observation index consistent and removes what a removal leaves
// orphaned. Records keep their address until removed, so callers hold
// references (and key frames' `previous`) across other changes.
//
// Lookups of missing keys throw std::out_of_range: "invalid map<K, T> key"
// for the ordered tables, "invalid unordered_map<K, T> key" for the
// observation tables, observer sets and per-key-frame lists,
// "absl::container_internal::raw_hash_map<>::at" for descriptor stores.
// Use the has- and find-operations where a key may be missing.

#include "slam/map/map_camera.h"
#include "slam/records/landmark_records.h"
#include "slam/records/map_links.h"
#include "slam/records/map_records.h"
#include "solver/records/problem_adapter.h"
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/descriptors/map_descriptors.h"

#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace slam {

using IdSet = absl::flat_hash_set<int>;

// A range over the records of an ordered table (the values of its entries).
template <class TableIterator>
class RecordRange {
public:
    class Iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using reference = decltype((std::declval<TableIterator>()->second));
        using value_type = std::remove_reference_t<reference>;
        using pointer = value_type *;
        using difference_type = std::ptrdiff_t;

        explicit Iterator(TableIterator it) : it(it) {}
        reference operator*() const { return it->second; }
        pointer operator->() const { return &it->second; }
        Iterator &operator++() {
            ++it;
            return *this;
        }
        Iterator &operator--() {
            --it;
            return *this;
        }
        bool operator==(const Iterator &other) const { return it == other.it; }
        bool operator!=(const Iterator &other) const { return it != other.it; }

    private:
        TableIterator it;
    };

    RecordRange(TableIterator first, TableIterator last, std::size_t count) : first(first), last(last), count(count) {}
    Iterator begin() const { return Iterator(first); }
    Iterator end() const { return Iterator(last); }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }

private:
    TableIterator first, last;
    std::size_t count;
};

template <class Record>
using OrderedTable = std::map<int, Record>;
template <class Record>
using Records = RecordRange<typename OrderedTable<Record>::iterator>;
template <class Record>
using ConstRecords = RecordRange<typename OrderedTable<Record>::const_iterator>;
template <class Record>
using RecordsReversed = RecordRange<typename OrderedTable<Record>::reverse_iterator>;
template <class Record>
using ConstRecordsReversed = RecordRange<typename OrderedTable<Record>::const_reverse_iterator>;

// Odometry links keyed by (from-id, to-id), ascending.
using OdometryLinkTable = std::map<std::pair<int, int>, OdometryLink>;

// Records looked up through a per-key-frame id list, in list order: the
// observations of a key frame's map points, or its landmark observations.
template <class Key, class Record, class Lookup>
class ListedRecordRange {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Record;
        using reference = Record &;
        using pointer = Record *;
        using difference_type = std::ptrdiff_t;

        Iterator(const Lookup *lookup, const Key *key) : lookup(lookup), key(key) {}
        Record &operator*() const { return (*lookup)(*key); }
        Record *operator->() const { return &(*lookup)(*key); }
        Iterator &operator++() {
            ++key;
            return *this;
        }
        bool operator==(const Iterator &other) const { return key == other.key; }
        bool operator!=(const Iterator &other) const { return key != other.key; }

    private:
        const Lookup *lookup;
        const Key *key;
    };

    ListedRecordRange(const std::vector<Key> &keys, Lookup lookup) : keys(&keys), lookup(lookup) {}
    Iterator begin() const { return Iterator(&lookup, keys->data()); }
    Iterator end() const { return Iterator(&lookup, keys->data() + keys->size()); }
    std::size_t size() const { return keys->size(); }
    bool empty() const { return keys->empty(); }

private:
    const std::vector<Key> *keys;
    Lookup lookup;
};

class Map;

// An observing key frame of a map point and the observation it made.
struct PointObserver {
    int keyFrameId;
    Observation *observation;
};

// Looks up one observation of a fixed key frame by map-point id.
template <class MapType, class Record>
struct ObservationLookup {
    MapType *map;
    int keyFrameId;
    Record &operator()(int mapPointId) const;
};

// Looks up one landmark observation of a fixed key frame by (landmark id,
// camera index).
template <class MapType, class Record>
struct LandmarkObservationLookup {
    MapType *map;
    int keyFrameId;
    Record &operator()(const std::pair<int, int> &key) const;
};

using ObservationRange = ListedRecordRange<int, Observation, ObservationLookup<Map, Observation>>;
using ConstObservationRange =
    ListedRecordRange<int, const Observation, ObservationLookup<const Map, const Observation>>;
using LandmarkObservationRange =
    ListedRecordRange<std::pair<int, int>, LandmarkObservation, LandmarkObservationLookup<Map, LandmarkObservation>>;
using ConstLandmarkObservationRange =
    ListedRecordRange<std::pair<int, int>, const LandmarkObservation,
                      LandmarkObservationLookup<const Map, const LandmarkObservation>>;

class Map : public MapDescriptors {
public:
    ~Map() override;
    static std::unique_ptr<Map> build();

    // Empties every table; keeps descriptorSize() and the dense prior's
    // numbers (not its variable list).
    virtual void clear() = 0;

    // The key frame being built, or null when none is pending.
    virtual KeyFrame *newKeyFrame() = 0;
    virtual const KeyFrame *newKeyFrame() const = 0;
    // Starts (or restarts) the pending key frame with this id.
    virtual KeyFrame &beginNewKeyFrame(int id) = 0;
    // Drops the pending key frame with its observations, incoming link and
    // side records.
    virtual void discardNewKeyFrame() = 0;
    // Stores the pending key frame under its id.
    virtual KeyFrame &commitNewKeyFrame() = 0;
    // With includePending the pending key frame is found by its id too.
    virtual KeyFrame &keyFrame(int id, bool includePending) = 0;
    virtual const KeyFrame &keyFrame(int id, bool includePending) const = 0;
    virtual KeyFrame *findKeyFrame(int id, bool includePending) = 0;
    virtual const KeyFrame *findKeyFrame(int id, bool includePending) const = 0;
    // Removes the key frame with its observations and side records and joins
    // its neighbours' `previous`. A key frame with both an incoming and an
    // outgoing odometry link is refused (merge the links first), the map
    // left as it was.
    virtual void removeKeyFrame(int id, bool includePending) = 0;
    // Stored key frames only.
    virtual std::size_t keyFrameCount() const = 0;
    // Gets or inserts the stored key frame and resets it to a fresh one.
    virtual KeyFrame &addKeyFrame(int id) = 0;
    virtual void setPreviousKeyFrame(int id, int previousId) = 0;
    virtual Records<KeyFrame> keyFrames() = 0;
    virtual ConstRecords<KeyFrame> keyFrames() const = 0;
    virtual RecordsReversed<KeyFrame> keyFramesReversed() = 0;
    virtual ConstRecordsReversed<KeyFrame> keyFramesReversed() const = 0;

    // Gets or inserts the camera and sets its id; an existing camera keeps
    // its pose and model.
    virtual Camera &addCamera(int id) = 0;
    virtual bool hasCamera(int id) const = 0;
    virtual Camera &camera(int id) = 0;
    virtual const Camera &camera(int id) const = 0;
    virtual std::size_t cameraCount() const = 0;
    virtual ConstRecords<Camera> cameras() const = 0;
    virtual void clearCameras() = 0;

    virtual bool hasMapPoint(int id) const = 0;
    virtual MapPoint &mapPoint(int id) = 0;
    virtual const MapPoint &mapPoint(int id) const = 0;
    // Removes the point with all its observations and its descriptor store.
    virtual void removeMapPoint(int id) = 0;
    virtual Records<MapPoint> mapPoints() = 0;
    virtual ConstRecords<MapPoint> mapPoints() const = 0;
    virtual std::size_t mapPointCount() const = 0;
    virtual void removeMapPoints(const IdSet &ids) = 0;
    // Gets or inserts the point (an existing one keeps its position) with an
    // empty observer set and an empty descriptor store.
    virtual MapPoint &addMapPoint(int id) = 0;

    // The observations of the key frame's map points, in the order added.
    virtual ObservationRange keyFrameObservations(int keyFrameId) = 0;
    virtual ConstObservationRange keyFrameObservations(int keyFrameId) const = 0;
    // Removes every observation of the key frame and the points left unseen.
    virtual void removeKeyFrameObservations(int keyFrameId) = 0;
    virtual std::size_t mapPointObservationCount(int mapPointId) const = 0;
    // The observing key frames ascending, in a scratch list that the next
    // call overwrites.
    virtual const std::vector<int> &sortedObservingKeyFrames(int mapPointId) const = 0;
    // In no particular order.
    virtual const IdSet &observingKeyFrames(int mapPointId) const = 0;
    // The point's observing key frames ascending, each with its observation:
    // an adjustment walks every observation of its points, and a hashed
    // look-up per observation was a large share of stating its problem. The
    // list holds until the point's observations change.
    virtual const std::vector<PointObserver> &sortedObservers(int mapPointId) = 0;
    const std::vector<int> &observedMapPointIds(int keyFrameId) const override = 0;
    virtual bool hasObservation(int keyFrameId, int mapPointId) const = 0;
    virtual Observation &observation(int keyFrameId, int mapPointId) = 0;
    virtual const Observation &observation(int keyFrameId, int mapPointId) const = 0;
    virtual Observation *findObservation(int keyFrameId, int mapPointId) = 0;
    // Gets or inserts the observation and empties its measurements. Adding a
    // pair twice lists the point twice in the key frame's list.
    virtual Observation &addObservation(int keyFrameId, int mapPointId) = 0;
    // Removes the point too when this was its last observation.
    virtual void removeObservation(int keyFrameId, int mapPointId) = 0;
    // Puts the key frame's observation list in the given order, which must
    // hold exactly the ids the list holds; anything else is refused (an
    // internal error) and the list left as it was.
    virtual void reorderObservations(int keyFrameId, const std::vector<int> &mapPointIds) = 0;

    bool hasDescriptorObservations(int mapPointId) const override = 0;
    DescriptorObservationRange descriptorObservations(int mapPointId) const override = 0;
    virtual void clearDescriptorObservations(int mapPointId) = 0;
    virtual void addDescriptorObservation(int mapPointId, const DescriptorObservationBase &keyPoint,
                                          const std::uint8_t *descriptor, std::uint64_t size) = 0;
    virtual void addDescriptorObservation(int mapPointId, const DescriptorObservation &observation,
                                          std::uint64_t size) = 0;
    // Replaces the target's store of the point by a copy of this map's.
    virtual void copyDescriptorObservations(int mapPointId, Map &target) const = 0;

    virtual bool hasLandmark(int id) const = 0;
    virtual Landmark &landmark(int id) = 0;
    virtual const Landmark &landmark(int id) const = 0;
    virtual Landmark &addLandmark(int id) = 0;
    virtual void removeLandmark(int id) = 0;
    virtual Records<Landmark> landmarks() = 0;
    virtual ConstRecords<Landmark> landmarks() const = 0;
    virtual std::size_t landmarkCount() const = 0;
    virtual LandmarkObservationRange keyFrameLandmarkObservations(int keyFrameId) = 0;
    virtual ConstLandmarkObservationRange keyFrameLandmarkObservations(int keyFrameId) const = 0;
    // Whether the key frame has an entry in the landmark index (the two
    // operations above throw without one).
    virtual bool hasLandmarkObservationList(int keyFrameId) const = 0;
    virtual std::size_t landmarkObservationCount(int landmarkId) const = 0;
    virtual bool hasLandmarkObservation(int keyFrameId, int landmarkId, int cameraIndex) const = 0;
    virtual LandmarkObservation &landmarkObservation(int keyFrameId, int landmarkId, int cameraIndex) = 0;
    virtual const LandmarkObservation &landmarkObservation(int keyFrameId, int landmarkId, int cameraIndex) const = 0;
    virtual LandmarkObservation &addLandmarkObservation(int keyFrameId, int landmarkId, int cameraIndex) = 0;
    // Unlists the landmark from the key frame (removing the landmark when no
    // observer is left); the observation records themselves stay until clear.
    virtual void removeLandmarkObservations(int keyFrameId, int landmarkId) = 0;

    // Inserts a link of kind 0 when the pair has none.
    virtual OdometryLink &addOdometryLink(int fromId, int toId) = 0;
    virtual OdometryLink &odometryLink(int fromId, int toId) = 0;
    virtual const OdometryLink &odometryLink(int fromId, int toId) const = 0;
    virtual OdometryLink *findOdometryLink(int fromId, int toId) = 0;
    virtual bool hasOdometryLink(int fromId, int toId) const = 0;
    // The number of links erased, 0 or 1.
    virtual std::size_t removeOdometryLink(int fromId, int toId) = 0;
    virtual const OdometryLinkTable &odometryLinks() const = 0;

    // Gets or inserts the link (score 1 when new) and sets both ids.
    virtual LoopClosureLink &addLoopClosure(int fromId, int toId) = 0;
    virtual bool hasLoopClosure(int fromId, int toId) const = 0;
    // Gets or inserts the link, leaving its ids as they are.
    virtual LoopClosureLink &loopClosure(int fromId, int toId) = 0;
    // The links from one key frame, ascending to-id.
    virtual Records<LoopClosureLink> loopClosures(int fromId) = 0;
    virtual ConstRecords<LoopClosureLink> loopClosures(int fromId) const = 0;

    // Insertion order; empty when the key frame has none. The list may move
    // when a prior is appended.
    virtual const std::vector<KeyFramePrior> &keyFramePriors(int keyFrameId) const = 0;
    virtual KeyFramePrior &addKeyFramePrior(int keyFrameId) = 0;
    virtual void removeKeyFramePriors(int keyFrameId) = 0;
    // The first prior of the kind, or null.
    virtual KeyFramePrior *keyFramePrior(int keyFrameId, int kind) = 0;
    virtual void removeKeyFramePrior(int keyFrameId, int kind) = 0;

    virtual bool hasFrameKeyPoints(int keyFrameId) const = 0;
    virtual FrameKeyPoints &frameKeyPoints(int keyFrameId) = 0;
    virtual const FrameKeyPoints &frameKeyPoints(int keyFrameId) const = 0;
    virtual FrameKeyPoints &addFrameKeyPoints(int keyFrameId) = 0;
    virtual std::size_t removeFrameKeyPoints(int keyFrameId) = 0;

    virtual bool hasRollingShutterMotion(int keyFrameId) const = 0;
    virtual RollingShutterMotion &rollingShutterMotion(int keyFrameId) = 0;
    virtual const RollingShutterMotion &rollingShutterMotion(int keyFrameId) const = 0;
    virtual RollingShutterMotion &addRollingShutterMotion(int keyFrameId) = 0;

    // A NaN in a map-point position or in a key frame's pose (the pending
    // one included); infinities do not count.
    virtual bool hasInvalidValues() const = 0;
    std::uint64_t descriptorSize() const override = 0;

    virtual SpeedAndBias &addSpeedAndBias(int keyFrameId) = 0;
    virtual bool hasSpeedAndBias(int keyFrameId) const = 0;
    virtual SpeedAndBias &speedAndBias(int keyFrameId) = 0;
    virtual const SpeedAndBias &speedAndBias(int keyFrameId) const = 0;
    virtual std::size_t speedAndBiasCount() const = 0;

    // The sliding-window back end's dense marginal prior and the variables
    // it covers; present while the variable list is non-empty.
    virtual const solver::MarginalPrior &densePrior() const = 0;
    virtual const std::vector<VariableId> &densePriorVariables() const = 0;
    virtual void setDensePrior(const solver::MarginalPrior &prior, const std::vector<VariableId> &variables) = 0;
    virtual void clearDensePrior() = 0;
    // Set once the map has been transformed onto absolute pose samples.
    virtual bool isAbsoluteAligned() const = 0;
    virtual void setAbsoluteAligned(bool aligned) = 0;
    virtual bool hasDensePrior() const = 0;
};

template <class MapType, class Record>
Record &ObservationLookup<MapType, Record>::operator()(int mapPointId) const {
    return map->observation(keyFrameId, mapPointId);
}

template <class MapType, class Record>
Record &LandmarkObservationLookup<MapType, Record>::operator()(const std::pair<int, int> &key) const {
    return map->landmarkObservation(keyFrameId, key.first, key.second);
}

// Replaces the chain a -> b -> c by one relative-pose link a -> c (b's
// relative poses composed, weights summed) and removes key frame b.
OdometryLink &mergeOdometryLinksAndRemoveKeyFrame(int a, int b, int c, Map &map);

} // namespace slam

#endif
