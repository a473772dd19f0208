// A long seeded sequence of map operations with an independent check of the
// map's two-way indices after every step.

#include "slam/map/map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Points use the ids 1 to 40. The small range makes ids come back after a removal, and lets
// check() try every pair of key frame and point.
constexpr int MAX_POINT_ID = 40;

// Rebuilds the map's indices from its public queries and compares them with what the map reports.
// It also remembers record addresses from one check to the next, so check() must run after every
// operation: an id removed and added again between two checks would be compared with its old
// address.
class SequenceChecker {
public:
    explicit SequenceChecker(slam::Map &map) : map(map) {}

    // Every key frame the map holds, the pending one included.
    std::vector<int> liveKeyFrames() const {
        std::vector<int> ids;
        for (const slam::KeyFrame &keyFrame : map.keyFrames()) ids.push_back(keyFrame.id);
        if (map.newKeyFrame()) ids.push_back(map.newKeyFrame()->id);
        return ids;
    }

    // The ASSERT macros return from this function only, so the caller has to ask whether one of
    // them failed.
    void check(const std::string &step) {
        SCOPED_TRACE(step);
        const std::vector<int> keyFrames = liveKeyFrames();
        std::map<int, int> landmarkObservers;
        for (int k : keyFrames) {
            const std::vector<int> &list = map.observedMapPointIds(k);
            const std::set<int> listed(list.begin(), list.end());
            ASSERT_EQ(listed.size(), list.size()) << "key frame " << k << " lists a point twice";
            // Ids that are not observed are tried as well, so an entry left behind in just one of
            // the two indices shows up.
            for (int m = 1; m <= MAX_POINT_ID; ++m) {
                const bool observed = map.hasObservation(k, m);
                ASSERT_EQ(observed, listed.count(m) > 0) << k << " " << m;
                // The point's existence is tested first because observingKeyFrames throws for an
                // unknown point.
                const bool observer = map.hasMapPoint(m) && map.observingKeyFrames(m).contains(k);
                ASSERT_EQ(observed, observer) << k << " " << m;
            }
            const slam::KeyFrame &keyFrame = map.keyFrame(k, true);
            if (keyFrame.previous)
                ASSERT_EQ(keyFrame.previous, map.findKeyFrame(keyFrame.previous->id, false))
                    << "key frame " << k << " follows a removed key frame";
            std::set<int> seen;
            for (const slam::LandmarkObservation &o : map.keyFrameLandmarkObservations(k)) {
                ASSERT_TRUE(map.hasLandmark(o.landmarkId));
                // A key frame may see one landmark through two records, with index 0 and index 1.
                // The set makes it count once, as landmarkObservationCount counts key frames and
                // not records.
                if (seen.insert(o.landmarkId).second) ++landmarkObservers[o.landmarkId];
            }
        }
        for (const slam::MapPoint &point : map.mapPoints()) {
            // Each point needs its own descriptor list, even an empty one; a missing list throws.
            ASSERT_NO_THROW(map.descriptorObservations(point.id));
            // The loop over live key frames cannot notice an observer that is no longer in the
            // map. Going from the point's side does.
            for (int k : map.observingKeyFrames(point.id)) ASSERT_TRUE(map.hasObservation(k, point.id));
            // The kept records: the same observers ascending, each with the
            // record the hashed look-up finds.
            const std::set<int> observers(map.observingKeyFrames(point.id).begin(),
                                          map.observingKeyFrames(point.id).end());
            const std::vector<slam::PointObserver> &records = map.sortedObservers(point.id);
            ASSERT_EQ(records.size(), observers.size()) << "point " << point.id;
            // The set iterates in ascending order, so walking both together checks the order too.
            // The size comparison above keeps this iterator from running past the end.
            auto observer = observers.begin();
            for (const slam::PointObserver &record : records) {
                ASSERT_EQ(record.keyFrameId, *observer++) << "point " << point.id;
                ASSERT_EQ(record.observation, map.findObservation(record.keyFrameId, point.id))
                    << "point " << point.id << " key frame " << record.keyFrameId;
            }
            ASSERT_EQ(map.sortedObservingKeyFrames(point.id), std::vector<int>(observers.begin(), observers.end()));
        }
        // The subscript yields 0 for a landmark that no key frame was found to see.
        for (const slam::Landmark &landmark : map.landmarks())
            ASSERT_EQ(map.landmarkObservationCount(landmark.id), std::size_t(landmarkObservers[landmark.id]));

        // Records nobody removed stay where they were.
        for (auto it = pointAddresses.begin(); it != pointAddresses.end();) {
            // Removed ids are dropped before new addresses are recorded, so a point added later
            // under the same id starts afresh.
            if (!map.hasMapPoint(it->first)) {
                it = pointAddresses.erase(it);
                continue;
            }
            ASSERT_EQ(&map.mapPoint(it->first), it->second);
            ++it;
        }
        // emplace leaves an existing entry alone, so the address from the first sighting is the
        // one compared each time.
        for (const slam::MapPoint &point : map.mapPoints()) pointAddresses.emplace(point.id, &point);
        for (auto it = observationAddresses.begin(); it != observationAddresses.end();) {
            const slam::Observation *now = map.findObservation(it->first.first, it->first.second);
            if (!now) {
                it = observationAddresses.erase(it);
                continue;
            }
            ASSERT_EQ(now, it->second);
            ++it;
        }
        for (int k : keyFrames)
            for (int m : map.observedMapPointIds(k))
                observationAddresses.emplace(std::make_pair(k, m), &map.observation(k, m));
    }

    // What a refused removal must leave as it was.
    std::string describe() const {
        std::ostringstream out;
        for (int k : liveKeyFrames()) {
            const slam::KeyFrame &keyFrame = map.keyFrame(k, true);
            // Key frame 2 after key frame 1 with points 5 and 6 reads "2<1:5,6, ". Ids start at 1,
            // which leaves 0 free to mean no predecessor.
            out << k << "<" << (keyFrame.previous ? keyFrame.previous->id : 0) << ":";
            for (int m : map.observedMapPointIds(k)) out << m << ",";
            out << " ";
        }
        for (const auto &link : map.odometryLinks()) out << link.first.first << ">" << link.first.second << " ";
        out << map.mapPointCount() << " " << map.landmarkCount();
        return out.str();
    }

private:
    slam::Map &map;
    std::map<int, const slam::MapPoint *> pointAddresses;
    std::map<std::pair<int, int>, slam::Observation *> observationAddresses;
};

TEST(MapStoreSequence, IndicesStayConsistentThroughRandomOperations) {
    auto mapOwner = slam::Map::build();
    slam::Map &map = *mapOwner;
    SequenceChecker checker(map);
    // The fixed seed repeats the same sequence in each run. The raw generator output with a
    // remainder is used because the standard fixes the engine's numbers but not those of its
    // distributions.
    std::mt19937 random(54);
    // n must be above zero, so callers check that a list is not empty before they draw from it.
    const auto below = [&](int n) { return int(random() % unsigned(n)); };
    int nextKeyFrameId = 1;
    int refused = 0, merged = 0;

    const auto newestStored = [&]() -> slam::KeyFrame * {
        auto range = map.keyFramesReversed();
        return range.empty() ? nullptr : &*range.begin();
    };
    // About half of the key frames that have a predecessor also get an odometry link to it. The
    // mixture gives case 4 both removals that succeed and ones that are refused, and gives case 5
    // chains to merge.
    const auto startKeyFrame = [&](slam::KeyFrame &keyFrame, slam::KeyFrame *previous) {
        if (!previous) return;
        map.setPreviousKeyFrame(keyFrame.id, previous->id);
        if (below(2)) map.addOdometryLink(previous->id, keyFrame.id);
    };
    // Returns false and leaves id alone when the map has no key frame; the pending one can be
    // drawn too.
    const auto randomLive = [&](int &id) {
        const std::vector<int> live = checker.liveKeyFrames();
        if (live.empty()) return false;
        id = live[std::size_t(below(int(live.size())))];
        return true;
    };

    for (int step = 0; step < 3000; ++step) {
        const int operation = below(15);
        std::ostringstream name;
        name << "step " << step << " operation " << operation;
        int k = 0;
        const int m = 1 + below(MAX_POINT_ID);
        switch (operation) {
        case 0: {
            if (nextKeyFrameId > 400) break;
            // Read before the new key frame is added; afterwards the newest one would be the new
            // key frame itself.
            slam::KeyFrame *previous = newestStored();
            if (map.newKeyFrame()) break; // new key frames come after the pending one
            startKeyFrame(map.addKeyFrame(nextKeyFrameId++), previous);
            break;
        }
        case 1:
            if (!map.newKeyFrame()) startKeyFrame(map.beginNewKeyFrame(nextKeyFrameId++), newestStored());
            break;
        case 2:
            if (map.newKeyFrame()) map.commitNewKeyFrame();
            break;
        case 3:
            if (map.newKeyFrame()) map.discardNewKeyFrame();
            break;
        case 4: {
            if (!randomLive(k)) break;
            // The state is written down before the attempt, so that a refusal can be shown to have
            // changed nothing.
            const std::string before = checker.describe();
            try {
                map.removeKeyFrame(k, true);
            } catch (const std::runtime_error &error) {
                // This is the refusal of a key frame that sits between two links. A runtime_error
                // with another text fails the test.
                ASSERT_STREQ(error.what(), "Orvanta error: x:311");
                ASSERT_EQ(checker.describe(), before);
                ++refused;
            }
            break;
        }
        case 5: {
            // Merge around a stored key frame that has links on both sides.
            if (!randomLive(k) || !map.findKeyFrame(k, false)) break;
            const slam::KeyFrame &b = map.keyFrame(k, false);
            // 0 stands for no follower. The loop covers stored key frames, so a pending follower
            // is not found and no merge is tried with it.
            int c = 0;
            for (const slam::KeyFrame &next : map.keyFrames())
                if (next.previous == &b) c = next.id;
            if (!b.previous || c == 0 || !map.hasOdometryLink(b.previous->id, k) || !map.hasOdometryLink(k, c)) break;
            // The neighbour's id is read from b before the call. Afterwards b refers to a removed
            // key frame and must not be used.
            slam::mergeOdometryLinksAndRemoveKeyFrame(b.previous->id, k, c, map);
            ++merged;
            break;
        }
        case 6:
            if (!map.hasMapPoint(m)) map.addMapPoint(m);
            break;
        // Two cases share this body, so observations are added more often than case 9 takes one
        // away, and the points gather several observers.
        case 7:
        case 8:
            if (randomLive(k) && map.hasMapPoint(m) && !map.hasObservation(k, m)) map.addObservation(k, m).depth = 1;
            break;
        case 9:
            if (randomLive(k) && !map.observedMapPointIds(k).empty()) {
                const std::vector<int> &list = map.observedMapPointIds(k);
                map.removeObservation(k, list[std::size_t(below(int(list.size())))]);
            }
            break;
        case 10:
            if (map.hasMapPoint(m)) {
                // Besides m, the ids 1, 8, 15, 22, 29 and 36 join with an even chance if they
                // exist, so the removal also runs with several points at once.
                slam::IdSet ids{m};
                for (int extra = 1; extra <= MAX_POINT_ID; extra += 7)
                    if (map.hasMapPoint(extra) && below(2)) ids.insert(extra);
                map.removeMapPoints(ids);
            }
            break;
        case 11:
            if (randomLive(k)) map.removeKeyFrameObservations(k);
            break;
        case 12:
            if (map.hasMapPoint(m)) {
                // The first byte holds the step's low eight bits, 44 for step 300, and the others
                // are zero. The length stays at 8 for the whole sequence.
                const std::uint8_t descriptor[8] = {std::uint8_t(step)};
                map.addDescriptorObservation(m, slam::DescriptorObservationBase{}, descriptor, 8);
            }
            break;
        case 13:
            if (randomLive(k)) {
                // Five landmarks with two indices give few combinations, so the same observation
                // is often added again, also after an earlier removal.
                const int landmark = 1 + below(5);
                if (!map.hasLandmark(landmark)) map.addLandmark(landmark);
                map.addLandmarkObservation(k, landmark, below(2));
            }
            break;
        case 14:
            if (randomLive(k) && !map.keyFrameLandmarkObservations(k).empty())
                map.removeLandmarkObservations(k, (*map.keyFrameLandmarkObservations(k).begin()).landmarkId);
            break;
        }
        checker.check(name.str());
        // A failed ASSERT ended check() but not this loop. Stopping here keeps the first broken
        // step from being buried under later ones.
        if (HasFatalFailure()) return;
    }
    // The sequence reaches the refusals and merges it is meant to exercise.
    EXPECT_GT(refused, 0);
    EXPECT_GT(merged, 0);
}

} // namespace
