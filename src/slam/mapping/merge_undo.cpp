// Recording the map points a merge will change and putting them back.

#include "slam/mapping/merge_undo.h"

#include "slam/map/map.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace slam {
namespace {

struct RecordedObservation {
    int keyFrameId;
    Observation observation;
};

// A full copy of one map point by value, so it stays usable after the point itself has been
// removed from the map.
struct RecordedPoint {
    MapPoint point;
    DescriptorStore descriptors;
    std::vector<RecordedObservation> observations;
};

// Holds at most one record. Record fills it, restore consumes it, and forget empties it; the last
// two members are only scratch space for restoreOrder.
class MergeUndoImpl final : public MergeUndo {
public:
    void record(const Map &map, const std::vector<cv::DMatch> &matches) override {
        forget();
        for (const cv::DMatch &match : matches) {
            for (int id : {match.queryIdx, match.trainIdx}) {
                // A point can occur in several matches; the insert lets only its first occurrence
                // through, so it is recorded, and later added back, once.
                if (!touched.insert(id).second) continue;
                // Matches name points of the map; one it does not hold
                // has nothing to put back.
                if (map.hasMapPoint(id)) points.push_back(recordPoint(map, id));
            }
        }
        // Whole lists are saved, not just the positions of the touched points, since an order can
        // only be rebuilt relative to the other ids in the list. A key frame seeing several
        // recorded points is copied once.
        for (const RecordedPoint &point : points) {
            for (const RecordedObservation &o : point.observations) {
                if (listOrders.count(o.keyFrameId)) continue;
                listOrders.emplace(o.keyFrameId, map.observedMapPointIds(o.keyFrameId));
            }
        }
        recorded = true;
    }

    void restore(Map &map) override {
        if (!recorded) return;
        // Every touched point goes before any is put back, so that observations and descriptors
        // gained since the record vanish with it. An id the map lacked when recording but holds
        // now is removed and not added again.
        for (int id : touched) {
            if (map.hasMapPoint(id)) map.removeMapPoint(id);
        }
        for (const RecordedPoint &recordedPoint : points) putBack(map, recordedPoint);
        // Must follow the loop above: an id not yet back in its key frame's list would count as
        // missing in restoreOrder and lose its recorded place.
        for (const auto &[keyFrameId, order] : listOrders) restoreOrder(map, keyFrameId, order);
        forget();
    }

    void forget() override {
        recorded = false;
        touched.clear();
        points.clear();
        listOrders.clear();
    }

private:
    static RecordedPoint recordPoint(const Map &map, int id) {
        RecordedPoint point;
        point.point = map.mapPoint(id);
        for (const DescriptorObservationView &view : map.descriptorObservations(id)) {
            point.descriptors.reserveForAppend(view, view.descriptor(), map.descriptorSize());
        }
        for (int keyFrameId : map.sortedObservingKeyFrames(id)) {
            point.observations.push_back({keyFrameId, map.observation(keyFrameId, id)});
        }
        return point;
    }

    static void putBack(Map &map, const RecordedPoint &point) {
        const int id = point.point.id;
        // The point has to exist before descriptors and observations can be attached to its id.
        map.addMapPoint(id) = point.point;
        const DescriptorStore &store = point.descriptors;
        for (std::size_t i = 0; i < store.size(); ++i) {
            map.addDescriptorObservation(id, store.keyPoints[i], store.descriptor(i), store.descriptorSize);
        }
        for (const RecordedObservation &o : point.observations) {
            map.addObservation(o.keyFrameId, id) = o.observation;
        }
    }

    // The recorded order, keeping only ids the list still holds (something
    // else may have removed an observation meanwhile) and appending, in
    // their order, ids that came since.
    void restoreOrder(Map &map, int keyFrameId, const std::vector<int> &recordedOrder) {
        const std::vector<int> &current = map.observedMapPointIds(keyFrameId);
        present.clear();
        present.insert(current.begin(), current.end());
        order.clear();
        for (int id : recordedOrder) {
            // The erase both tests that the id is still there and marks it as placed, so what
            // remains in the set is new. Recorded [4, 7, 9] with current [9, 4, 12] gives [4, 9],
            // and the next loop appends 12.
            if (present.erase(id)) order.push_back(id);
        }
        for (int id : current) {
            if (present.contains(id)) order.push_back(id);
        }
        // The new order is built in a separate vector because `current` refers to the map's own
        // list, which is being reordered here.
        map.reorderObservations(keyFrameId, order);
    }

    bool recorded = false;
    absl::flat_hash_set<int> touched;
    std::vector<RecordedPoint> points;
    // Key frame id -> its observation list as recorded.
    absl::flat_hash_map<int, std::vector<int>> listOrders;
    absl::flat_hash_set<int> present;
    std::vector<int> order;
};

} // namespace

MergeUndo::~MergeUndo() = default;

std::unique_ptr<MergeUndo> MergeUndo::build() { return std::make_unique<MergeUndoImpl>(); }

} // namespace slam
