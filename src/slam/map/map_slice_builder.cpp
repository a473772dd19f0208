// Builds map slices: which variables, in which order, which fixed.

#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/map/set_reuse.h"

#include "util/base/error.h"

#include <algorithm>
#include <utility>

namespace slam {
namespace {

// An operation that reads the map before reset or after build.
constexpr int BUILDER_WITHOUT_MAP = 5407;

// Collects the variables of one slice in slice.entries, in the order the calls add them, and the
// constant ones in slice.fixed. A round starts with reset, which attaches a map, goes on with
// calls that add, fix or remove variables, and ends with build. mapPointIds and keyFrameIds mirror
// the entries of their kind for fast lookup, so code that adds or removes an entry must change the
// matching set too.
class BuilderImpl final : public MapSlice::Builder {
public:
    // Clears what the previous round left in the slice and both id sets. scores needs no reset
    // here because keepBestMapPoints clears it before filling it.
    Builder &reset(Map &target) override {
        map = &target;
        slice.entries.clear();
        emptyKeepingStorage(slice.fixed);
        slice.gaugeKeyFrameId = -1;
        slice.inertialGauge = true;
        slice.fixedPosesOnly = false;
        slice.maxObserversPerMapPoint = 0;
        emptyKeepingStorage(mapPointIds);
        emptyKeepingStorage(keyFrameIds);
        return *this;
    }

    Builder &addCameras() override {
        return addEveryCamera([](int) { return false; });
    }
    Builder &addFixedCameras() override {
        return addEveryCamera([](int) { return true; });
    }
    Builder &addCameras(const std::vector<int> &fixedCameraIds) override {
        return addEveryCamera([&](int id) {
            return std::find(fixedCameraIds.begin(), fixedCameraIds.end(), id) != fixedCameraIds.end();
        });
    }

    Builder &addAllKeyFrames(bool includeNewKeyFrame) override {
        for (const KeyFrame &keyFrame : std::as_const(attached()).keyFrames()) addKeyFrame(keyFrame.id);
        if (includeNewKeyFrame && attached().newKeyFrame()) addKeyFrame(attached().newKeyFrame()->id);
        return *this;
    }

    // Appends without looking for an earlier entry: adding id 7 twice gives two entries but one
    // element in keyFrameIds. addKeyFrameIfMissing is the call for ids that may repeat.
    Builder &addKeyFrame(int id) override {
        slice.entries.push_back({VariableId::KEY_FRAME, id});
        keyFrameIds.insert(id);
        return *this;
    }

    Builder &addFixedKeyFrame(int id) override {
        addKeyFrame(id);
        return setKeyFrameFixed(id, true);
    }

    Builder &addKeyFrameIfMissing(int id) override {
        if (!keyFrameIds.contains(id)) addKeyFrame(id);
        return *this;
    }

    Builder &addMapPoints(const MapPointFilter &filter) override {
        for (const MapPoint &point : std::as_const(attached()).mapPoints())
            if (passes(point.id, filter)) addMapPoint(point.id, filter.fixed);
        return *this;
    }

    Builder &addMapPointsOfKeyFrame(int keyFrameId) override {
        // Key frames share points; the test keeps a point to one entry when several key frames are
        // added in turn.
        for (int id : attached().observedMapPointIds(keyFrameId))
            if (!mapPointIds.contains(id)) addMapPoint(id, false);
        return *this;
    }

    Builder &addFilteredMapPointsOfKeyFrame(int keyFrameId, const MapPointFilter &filter) override {
        for (const Observation &observation : std::as_const(attached()).keyFrameObservations(keyFrameId)) {
            const int id = observation.mapPointId;
            // A point already in the slice keeps its fixed state, even when filter.fixed differs.
            if (!mapPointIds.contains(id) && passes(id, filter)) addMapPoint(id, filter.fixed);
        }
        return *this;
    }

    // Works on the fixed set alone, without checking for an entry, so a variable can be marked
    // before it is added.
    Builder &setFixed(VariableId variable, bool fixed) override {
        if (fixed)
            slice.fixed.insert(variable);
        else
            slice.fixed.erase(variable);
        return *this;
    }

    Builder &setKeyFrameFixed(int id, bool fixed) override { return setFixed({VariableId::KEY_FRAME, id}, fixed); }

    bool hasKeyFrame(int id) const override { return keyFrameIds.contains(id); }
    bool hasMapPoint(int id) const override { return mapPointIds.contains(id); }
    std::size_t keyFrameCount() const override { return keyFrameIds.size(); }
    std::size_t mapPointCount() const override { return mapPointIds.size(); }

    ObservationStats observationStats(int mapPointId) const override {
        ObservationStats stats;
        if (!attached().hasMapPoint(mapPointId)) return stats;
        // The point's observers, not the recorded key frames: a point is
        // seen by a few of them, and the figures do not depend on the order.
        for (int keyFrameId : attached().observingKeyFrames(mapPointId)) {
            if (!keyFrameIds.contains(keyFrameId)) continue;
            const Observation *observation = attached().findObservation(keyFrameId, mapPointId);
            if (!observation) continue;
            ++stats.count;
            stats.newestKeyFrameId = std::max(stats.newestKeyFrameId, keyFrameId);
            stats.maxMeasurements = std::max<std::uint64_t>(stats.maxMeasurements, observation->measurements.size());
        }
        return stats;
    }

    // The first pass moves map points behind all other entries; the second closes the gaps left by
    // points with too few recorded observers. Fixed points stay whatever their count. With a limit
    // of 2, a point seen by key frames 3, 4 and 9 stays if 3 and 9 are recorded and goes if only 9
    // is, so key frames must be added before this call.
    Builder &pruneMapPoints(int minKeyFrames) override {
        std::vector<VariableId> &entries = slice.entries;
        std::size_t i = 0;
        for (std::size_t j = 0; j < entries.size(); ++j) {
            if (entries[j].kind == VariableId::MAP_POINT) continue;
            // i is the next slot for an entry that is not a point. Key frame, point, camera, point
            // becomes key frame, camera, point, point. The others keep their order; points may
            // change theirs.
            if (i != j) std::swap(entries[i], entries[j]);
            ++i;
        }
        // A limit of 0 removes nothing, but the reordering above has still taken place.
        if (minKeyFrames == 0) return *this;
        for (std::size_t j = i; j < entries.size(); ++j) {
            const VariableId entry = entries[j];
            if (slice.fixed.contains(entry) || recordedObservers(entry.id) >= minKeyFrames)
                entries[i++] = entry;
            else
                mapPointIds.erase(entry.id);
        }
        entries.resize(i);
        return *this;
    }

    Builder &keepBestMapPoints(std::uint64_t maxCount, const Score &score) override {
        // A maxCount of 0 means no limit. When nothing has to go, score is not called.
        if (maxCount == 0 || maxCount >= mapPointIds.size()) return *this;
        scores.clear();
        // All scores are taken before anything is removed, so score sees the complete slice
        // through its builder argument.
        for (int id : mapPointIds) scores.emplace_back(id, score(id, *this));
        // Higher score first, then higher id: the order is the same whatever
        // the hash set's.
        const auto better = [](const std::pair<int, float> &a, const std::pair<int, float> &b) {
            return a.second != b.second ? a.second > b.second : a.first > b.first;
        };
        const auto keep = scores.begin() + static_cast<std::ptrdiff_t>(maxCount);
        // Only the cut matters, so the best maxCount points end up before keep in no particular
        // order. keep - 1 is valid because maxCount is at least 1 here. With maxCount 2, points 4,
        // 7 and 9 scoring 0.5, 0.9 and 0.5 leave 7 and 9.
        std::nth_element(scores.begin(), keep - 1, scores.end(), better);
        emptyKeepingStorage(mapPointIds);
        for (auto it = scores.begin(); it != keep; ++it) mapPointIds.insert(it->first);
        std::vector<VariableId> &entries = slice.entries;
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const VariableId &entry) {
                                         return entry.kind == VariableId::MAP_POINT && !mapPointIds.contains(entry.id);
                                     }),
                      entries.end());
        return *this;
    }

    Builder &dropMapPoints(const std::function<bool(int)> &drop) override {
        std::vector<VariableId> &entries = slice.entries;
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const VariableId &entry) {
                                         // The short circuit keeps drop from being asked about key
                                         // frames, cameras or fixed points.
                                         if (entry.kind != VariableId::MAP_POINT || slice.fixed.contains(entry) ||
                                             !drop(entry.id)) {
                                             return false;
                                         }
                                         mapPointIds.erase(entry.id);
                                         return true;
                                     }),
                      entries.end());
        return *this;
    }

    void build(MapSlice &out) override {
        // Copied, not moved, so the builder keeps its storage for the next round. Detaching the
        // map makes later calls that read it fail the assertion in attached() until the next
        // reset; the id lookups and counts still answer.
        out = slice;
        map = nullptr;
    }

private:
    template <class IsFixed>
    Builder &addEveryCamera(IsFixed isFixed) {
        for (const Camera &camera : attached().cameras()) {
            slice.entries.push_back({VariableId::CAMERA, camera.id});
            if (isFixed(camera.id)) slice.fixed.insert({VariableId::CAMERA, camera.id});
        }
        return *this;
    }

    void addMapPoint(int id, bool fixed) {
        mapPointIds.insert(id);
        slice.entries.push_back({VariableId::MAP_POINT, id});
        if (fixed) slice.fixed.insert({VariableId::MAP_POINT, id});
    }

    bool passes(int id, const MapPointFilter &filter) const {
        // This count comes from the map as a whole, while pruneMapPoints counts recorded key
        // frames only.
        if (filter.minObservations != 0 && attached().mapPointObservationCount(id) < filter.minObservations)
            return false;
        // 0 accepts any point, 1 asks for descriptor observations, and any other value asks for a
        // point without them.
        return filter.descriptorRequirement == 0 ||
               (filter.descriptorRequirement == 1) == attached().hasDescriptorObservations(id);
    }

    // The point's observing key frames that the builder has recorded.
    int recordedObservers(int mapPointId) const {
        int count = 0;
        for (int keyFrameId : attached().observingKeyFrames(mapPointId))
            count += keyFrameIds.contains(keyFrameId) ? 1 : 0;
        return count;
    }

    Map &attached() const {
        ORVANTA_ASSERT(map, BUILDER_WITHOUT_MAP);
        return *map;
    }

    // Not owned: the map must outlive the round from reset to build.
    Map *map = nullptr;
    MapSlice slice;
    absl::flat_hash_set<int> mapPointIds;
    absl::flat_hash_set<int> keyFrameIds;
    std::vector<std::pair<int, float>> scores;
};

} // namespace

std::unique_ptr<MapSlice::Builder> MapSlice::builder() { return std::make_unique<BuilderImpl>(); }

} // namespace slam
