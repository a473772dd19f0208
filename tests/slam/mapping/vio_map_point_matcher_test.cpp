/*
 * Checks that detected key points hand their descriptors to the map points of nearby tracks. A
 * MatcherScene holds one key frame, its key points, the tracks and the links from tracks to
 * points; a test fills it, calls match, and reads the outcome back from the map. Descriptors are
 * made from seeds, so the bytes found on a map point tell which key point and octave they came
 * from. Without stereo, a match writes new records from the key point; with stereo, it takes over
 * the records of the point already made from that key point and removes that point.
 */
#include "slam/mapping/vio_map_point_matcher.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/mapping/map_search.h"
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/frame/frame_fixtures.h"
#include "tracker/records/feature.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Enters the expected log scales: a point 5 m away gives log(5 / 500) for octave 0.
constexpr double MATCHER_FOCAL_LENGTH = 500.0;
constexpr int MATCHER_KEY_FRAME = 7;

using MatcherDescriptor = std::array<std::uint8_t, 32>;

// Byte i is seed * 31 + 7 * i, cut to 8 bits: seed 10 starts with 310 - 256 = 54, then 61. As 31
// is odd, seeds below 256 all give different descriptors.
MatcherDescriptor matcherDescriptor(int seed) {
    MatcherDescriptor d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::uint8_t(seed * 31 + int(i) * 7);
    return d;
}

struct MatcherKeyPoint {
    float x, y;
    std::vector<int> octaves; // one descriptor per entry, seeded by key-point index and octave
};

// A key frame at (1, 2, 3) observing the track map points 100 + i, each at
// its own position, a one-camera frame set with a 500 px pinhole camera, and
// the key points.
struct MatcherScene {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    test::SetBuilder frames;
    slam::KeyPointsWithDescriptors keyPoints;
    std::vector<tracker::Feature> tracks;
    absl::flat_hash_map<int, int> trackToMapPoint;

    MatcherScene() {
        slam::KeyFrame &keyFrame = map->addKeyFrame(MATCHER_KEY_FRAME);
        keyFrame.pose = util::SE3d::fromTranslationQuaternion({1, 2, 3}, Eigen::Quaterniond::Identity());
        frames.add(test::greyBitmap(640, 480)).camera = test::pinhole(640, 480, MATCHER_FOCAL_LENGTH);
        frames.build();
    }

    slam::KeyFrame &keyFrame() { return map->keyFrame(MATCHER_KEY_FRAME, false); }

    void addKeyPoints(const std::vector<MatcherKeyPoint> &points) {
        for (const MatcherKeyPoint &p : points) {
            slam::KeyPointsWithDescriptors::KeyPoint k;
            k.x = p.x;
            k.y = p.y;
            keyPoints.addKeyPoint(k);
            for (int octave : p.octaves) {
                // The size is read after the key point was added, so seeds count from 1: key point
                // 0 at octave 0 has seed 10, key point 1 at octave 1 has seed 21. Octaves must
                // stay below 10 to keep the seeds apart.
                const MatcherDescriptor d = matcherDescriptor(int(keyPoints.size()) * 10 + octave);
                keyPoints.addDescriptor(d.data(), d.size(), octave, 0.0f);
            }
        }
    }

    // Track i at the pixel, with a map point 100 + i that the key frame observes.
    tracker::Feature &addTrack(float x, float y, const Eigen::Vector3d &position = {1, 2, 5}) {
        tracker::Feature track;
        // The id equals the track's index, so the first track belongs to map point 100 and the
        // second to 101.
        track.id = int(tracks.size());
        track.frameIndex = {0, -1};
        track.status = {tracker::Feature::TRACKED, tracker::Feature::NO_VIEW};
        track.point[0] = {x, y};
        // Any positive depth makes the track usable. It equals the distance from the key frame to
        // the default position, but not to a position a test passes in.
        track.depth = 2.0f;
        const int mapPointId = 100 + track.id;
        map->addMapPoint(mapPointId).position = position;
        map->addObservation(MATCHER_KEY_FRAME, mapPointId);
        trackToMapPoint[track.id] = mapPointId;
        tracks.push_back(track);
        // The reference points into the vector and may dangle after the next addTrack, so callers
        // change the track at once.
        return tracks.back();
    }

    // Returns the number of matched tracks. Each call builds a new matcher, so nothing but the
    // scene itself carries over between calls.
    int match(float radius, bool stereo = false, const std::vector<int> &newMapPointIds = {}) {
        odometry::ParametersSlam parameters;
        parameters.vioMapPointMatchDistance = radius;
        return slam::VioMapPointMatcher::build(stereo, parameters)
            ->matchVioMapPoints(*map, frames.set, tracks, keyPoints, newMapPointIds, keyFrame(), trackToMapPoint);
    }

    // The descriptors stored with a map point, as the seeds they were made from.
    std::vector<MatcherDescriptor> descriptorsOf(int mapPointId) const {
        // Keeps the map's record order, so comparing with a list checks the order of the
        // descriptors as well as their bytes.
        std::vector<MatcherDescriptor> result;
        for (const slam::DescriptorObservationView &view : map->descriptorObservations(mapPointId)) {
            MatcherDescriptor d;
            std::copy(view.descriptor(), view.descriptor() + d.size(), d.begin());
            result.push_back(d);
        }
        return result;
    }
};

TEST(VioMapPointMatcher, TrackTakesTheNearestKeyPointStrictlyInsideTheRadius) {
    struct Case {
        const char *what;
        float radius;
        int matched;
    };
    // The key point lies 5 px from the track (3, 4).
    const std::vector<Case> cases = {
        {"off", -1.0f, 0},
        {"zero radius", 0.0f, 0},
        {"exactly at the radius", 5.0f, 0},
        {"inside", 5.01f, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MatcherScene scene;
        scene.addKeyPoints({{103.0f, 104.0f, {0}}});
        scene.addTrack(100.0f, 100.0f);
        EXPECT_EQ(scene.match(c.radius), c.matched);
        // The key point has a single descriptor, so the number of records equals the number of
        // matches, and an unmatched track must leave none.
        EXPECT_EQ(scene.descriptorsOf(100).size(), std::size_t(c.matched));
    }
    // Even a key point on the track is no match with radius 0.
    MatcherScene scene;
    // The distance is 0, and 0 is not less than 0: the strict comparison rules out even a perfect
    // hit.
    scene.addKeyPoints({{100.0f, 100.0f, {0}}});
    scene.addTrack(100.0f, 100.0f);
    EXPECT_EQ(scene.match(0.0f), 0);
}

TEST(VioMapPointMatcher, OffMatcherReadsNoTrack) {
    // Its frame set has no VIO frame, so reading a track that matches would throw.
    MatcherScene scene;
    scene.frames.set.resize(0);
    scene.addKeyPoints({{100.0f, 100.0f, {0}}});
    scene.addTrack(100.0f, 100.0f);
    // A return value of 0 alone would not show that the tracks were skipped; that no exception
    // comes out does.
    EXPECT_EQ(scene.match(-1.0f), 0);
    EXPECT_TRUE(scene.descriptorsOf(100).empty());
}

TEST(VioMapPointMatcher, LaterTracksTakeTheNextFreeKeyPoint) {
    MatcherScene scene;
    // Key point 0 is nearest to both tracks; 1 is the second track's next.
    scene.addKeyPoints({{100.5f, 100.0f, {0}}, {103.0f, 100.0f, {0}}, {130.0f, 100.0f, {0}}});
    // Both tracks lie 0.5 px from key point 0. The first one takes it, so the second falls back on
    // key point 1, 2 px away, and not on key point 2 at 29 px. Hence the seeds 10 and 20.
    scene.addTrack(100.0f, 100.0f);
    scene.addTrack(101.0f, 100.0f);
    EXPECT_EQ(scene.match(10.0f), 2);
    EXPECT_EQ(scene.descriptorsOf(100), std::vector<MatcherDescriptor>{matcherDescriptor(10)});
    EXPECT_EQ(scene.descriptorsOf(101), std::vector<MatcherDescriptor>{matcherDescriptor(20)});
}

TEST(VioMapPointMatcher, SkipsCoarseKeyPointsAndTracksItCannotUse) {
    struct Case {
        const char *what;
        std::function<void(MatcherScene &)> setUp;
        int matched;
    };
    const std::vector<Case> cases = {
        {"coarse octave on the track, fine one 2 px away",
         [](MatcherScene &s) {
             // The key point right on the track has no octave 0 descriptor and is passed over,
             // although it is nearer than the one at 102.
             s.addKeyPoints({{100.0f, 100.0f, {1}}, {102.0f, 100.0f, {0, 1}}});
             s.addTrack(100.0f, 100.0f);
         },
         1},
        {"only a coarse key point",
         [](MatcherScene &s) {
             s.addKeyPoints({{100.0f, 100.0f, {2}}});
             s.addTrack(100.0f, 100.0f);
         },
         0},
        {"track first seen by the second camera",
         [](MatcherScene &s) {
             s.addKeyPoints({{100.0f, 100.0f, {0}}});
             s.addTrack(100.0f, 100.0f).frameIndex = {1, -1};
         },
         0},
        {"track without depth",
         [](MatcherScene &s) {
             s.addKeyPoints({{100.0f, 100.0f, {0}}});
             s.addTrack(100.0f, 100.0f).depth = 0.0f;
         },
         0},
        {"track without a map point",
         [](MatcherScene &s) {
             s.addKeyPoints({{100.0f, 100.0f, {0}}});
             s.addTrack(100.0f, 100.0f);
             // The links are cleared after addTrack, which sets one; the map point and its
             // observation stay.
             s.trackToMapPoint.clear();
         },
         0},
        {"map point the key frame does not observe",
         [](MatcherScene &s) {
             s.addKeyPoints({{100.0f, 100.0f, {0}}});
             s.addTrack(100.0f, 100.0f);
             // Key frame 8 observes the point before key frame 7 lets go of it, so the point is
             // never without an observer and only the matching key frame's observation is missing.
             s.map->addKeyFrame(8);
             s.map->addObservation(8, 100);
             s.map->removeObservation(MATCHER_KEY_FRAME, 100);
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MatcherScene scene;
        c.setUp(scene);
        EXPECT_EQ(scene.match(10.0f), c.matched);
    }
    // The fine key point gives all its descriptors, the coarse one too.
    MatcherScene scene;
    cases[0].setUp(scene);
    scene.match(10.0f);
    // Seeds 20 and 21 are octaves 0 and 1 of key point 1: octave 0 decides whether a key point can
    // match, but all its descriptors are handed over.
    EXPECT_EQ(scene.descriptorsOf(100), (std::vector<MatcherDescriptor>{matcherDescriptor(20), matcherDescriptor(21)}));
}

TEST(VioMapPointMatcher, MonocularMatchRecordsDirectionAndScaleFromTheKeyFrame) {
    MatcherScene scene;
    scene.addKeyPoints({{100.0f, 100.0f, {0, 1}}});
    // 5 m from the key frame's position (1, 2, 3), along (0.6, 0, 0.8).
    scene.addTrack(100.0f, 100.0f, Eigen::Vector3d(4, 2, 7));
    ASSERT_EQ(scene.match(1.0f), 1);
    // The offset is (3, 0, 4), so the distance is 5. The track's own depth of 2 is not what gets
    // stored; the value comes from the positions of key frame and point.
    EXPECT_FLOAT_EQ(scene.map->observation(MATCHER_KEY_FRAME, 100).depth, 5.0f);
    std::vector<std::array<float, 5>> records;
    for (const slam::DescriptorObservationView &view : scene.map->descriptorObservations(100))
        records.push_back(view.values);
    ASSERT_EQ(records.size(), 2u);
    // Each octave multiplies the distance by another 1.2: octave 0 gives log(0.01), about -4.61,
    // and octave 1 gives log(0.012), about -4.42.
    const float logScales[2] = {std::log(5.0f / 500.0f), std::log(1.2f * 5.0f / 500.0f)};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(records[i][0], 0.6f, 1e-6f);
        EXPECT_NEAR(records[i][1], 0.0f, 1e-6f);
        EXPECT_NEAR(records[i][2], 0.8f, 1e-6f);
        EXPECT_EQ(records[i][3], 0.0f);
        EXPECT_NEAR(records[i][4], logScales[i], 1e-5f);
    }
}

TEST(VioMapPointMatcher, StereoMatchMovesTheStereoPointsDescriptorsAndRemovesIt) {
    MatcherScene scene;
    scene.addKeyPoints({{50.0f, 50.0f, {0}}, {80.0f, 80.0f, {0}}, {100.0f, 100.0f, {0}}, {200.0f, 200.0f, {0}}});
    scene.addTrack(100.5f, 100.0f);
    scene.addTrack(80.5f, 80.0f);
    // The stereo pass made points 200 and 201 of key points 0 and 2, in key-point
    // order, with copies of their descriptors; key points 1 and 3 made none.
    const int stereoOf[2] = {0, 2};
    for (int i = 0; i < 2; ++i) {
        const int id = 200 + i;
        scene.map->addMapPoint(id);
        scene.map->addObservation(MATCHER_KEY_FRAME, id);
        const MatcherDescriptor d = matcherDescriptor((stereoOf[i] + 1) * 10);
        slam::DescriptorObservationBase record;
        // The last value is set to the point's own id, so a record can be traced to its source
        // after it has moved.
        record.values = {0.0f, 0.0f, 1.0f, 1.0f, float(id)};
        scene.map->addDescriptorObservation(id, record, d.data(), d.size());
    }
    // Positions in the id list are not key-point indices: entry 1 belongs to key point 2. The
    // first track matches key point 2 and takes over point 201; the second matches key point 1,
    // and using that index on the list would wrongly give it 201.
    ASSERT_EQ(scene.match(2.0f, true, {200, 201}), 2);

    EXPECT_FALSE(scene.map->hasMapPoint(201));
    EXPECT_TRUE(scene.map->hasMapPoint(200));
    EXPECT_EQ(scene.descriptorsOf(100), std::vector<MatcherDescriptor>{matcherDescriptor(30)});
    // Finding 201 here shows that the stereo point's record was moved whole; a record made afresh
    // from the key point would not hold that id.
    EXPECT_EQ((*scene.map->descriptorObservations(100).begin()).values[4], 201.0f);
    // Key point 1 made no point: matched, nothing to merge.
    EXPECT_TRUE(scene.descriptorsOf(101).empty());
    // The stereo path leaves the observation's depth at -1, where the monocular one stores the
    // distance.
    EXPECT_EQ(scene.map->observation(MATCHER_KEY_FRAME, 100).depth, -1.0f);
    // Runs after the merge, since removing a point also has to clear what other parts of the map
    // hold about it.
    slam::MapSearch::build()->fullConsistencyCheck(*scene.map);
}

} // namespace
