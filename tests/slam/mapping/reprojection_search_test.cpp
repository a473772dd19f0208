// Reprojection search: candidate binning, the ray-angle, scale and viewing
// tests, descriptor distances and the match selection, on small scenes seen
// by a pinhole camera, and recall on a synthetic scene searched from a
// slightly wrong pose.

#include "slam/mapping/reprojection_search.h"

#include "slam/map/map.h"
#include "slam/map/map_camera.h"
#include "util/image/image_grid.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using Descriptor = std::array<std::uint8_t, 32>;

// At this focal length one pixel near the image centre spans about 0.14 degrees (1 / 400 rad), and
// the default limit of 2 degrees about 14 pixels. Tests that shift a key point by a pixel
// therefore stay well inside the angle test.
constexpr double REPROJECTION_FOCAL = 400.0;
constexpr double REPROJECTION_CX = 320.0;
constexpr double REPROJECTION_CY = 200.0;
// Passed as a log-scale to switch the scale test off for a pair, whichever side holds it. A zero
// vector plays the same role for the viewing direction.
constexpr float REPROJECTION_UNKNOWN = -1.0f;

// A descriptor with bits [from, to) set.
Descriptor reprojectionBits(int from, int to) {
    // The braces zero all 32 bytes, so bits outside the range are 0. The distance between two such
    // descriptors is the number of bits that lie in one range but not the other: [0, 10) against
    // [0, 12) gives 2. Keep 0 <= from and to <= 256, as the index is not checked.
    Descriptor d{};
    // Bit i sits in byte i / 8 at position i % 8, so bit 10 sets the value 4 in byte 1.
    for (int i = from; i < to; ++i) d[std::size_t(i / 8)] |= std::uint8_t(1 << (i % 8));
    return d;
}

// The first three values are the viewing direction and the fifth is the log-scale. The fourth
// stays 0 throughout these tests.
slam::DescriptorObservationBase reprojectionKeyPoint(const Eigen::Vector3f &direction, float logScale) {
    slam::DescriptorObservationBase keyPoint;
    keyPoint.values = {direction.x(), direction.y(), direction.z(), 0.0f, logScale};
    return keyPoint;
}

// One key frame at the origin with one pinhole camera, and map points added
// by the test.
struct ReprojectionScene {
    // The raw pointers below refer to objects that were added to this map, so they must not be
    // used after it is replaced or released.
    std::unique_ptr<slam::Map> map = slam::Map::build();
    slam::KeyFrame *keyFrame = nullptr;
    slam::Camera *camera = nullptr;
    // Owns the query descriptors: views point into it.
    std::vector<Descriptor> queryDescriptors;
    // Records that share a key point index are treated as one key point with several descriptors.
    // Each record holds an address inside queryDescriptors, so that vector must neither reallocate
    // nor shrink while the records are in use.
    std::vector<slam::KeyPointWithDescriptorObservation> queries;

    ReprojectionScene() {
        keyFrame = &map->addKeyFrame(1);
        camera = &map->addCamera(0);
        // The order is focal length x, focal length y, centre x, centre y, and pixelOf has to use
        // the same numbers or key points and points would no longer line up.
        const double pinhole[] = {REPROJECTION_FOCAL, REPROJECTION_FOCAL, REPROJECTION_CX, REPROJECTION_CY};
        camera->model = slam::Camera::Model::create(1, pinhole, 4);
        // push_back does not move elements while the size stays within the capacity, which keeps
        // the addresses taken by addQuery valid. A test with more than 64 queries has to reserve
        // more before it adds the first one.
        queryDescriptors.reserve(64);
    }

    // Adds a point at a world position, observed from key frame 1, with one stored descriptor per
    // entry. Descriptors beyond the end of keyPoints get an unknown scale and direction, so the
    // scale and viewing tests cannot reject them.
    void addPoint(int id, const Eigen::Vector3d &position, const std::vector<Descriptor> &descriptors,
                  const std::vector<slam::DescriptorObservationBase> &keyPoints = {}) {
        map->addMapPoint(id).position = position;
        map->addObservation(1, id);
        for (std::size_t i = 0; i < descriptors.size(); ++i) {
            const slam::DescriptorObservationBase keyPoint =
                i < keyPoints.size() ? keyPoints[i]
                                     : reprojectionKeyPoint(Eigen::Vector3f::Zero(), REPROJECTION_UNKNOWN);
            map->addDescriptorObservation(id, keyPoint, descriptors[i].data(), 32);
        }
    }

    // The pixel where the camera sees the point.
    static Eigen::Vector2f pixelOf(const Eigen::Vector3d &p) {
        // Takes camera coordinates, not world coordinates. Most tests pass the world position
        // directly because their key frame and camera poses are left as built. z must not be 0, as
        // it is the divisor.
        return Eigen::Vector2f(float(REPROJECTION_FOCAL * p.x() / p.z() + REPROJECTION_CX),
                               float(REPROJECTION_FOCAL * p.y() / p.z() + REPROJECTION_CY));
    }

    void addQuery(const Eigen::Vector2f &pixel, int keyPointIndex, const Descriptor &descriptor,
                  const slam::DescriptorObservationBase &keyPoint = reprojectionKeyPoint(Eigen::Vector3f::Zero(),
                                                                                         REPROJECTION_UNKNOWN)) {
        // A failed ASSERT leaves addQuery but not the calling test: the test is marked as failed
        // and goes on without this query.
        ASSERT_LT(queryDescriptors.size(), queryDescriptors.capacity()) << "views would dangle";
        queryDescriptors.push_back(descriptor);
        // The address is taken from the stored copy, after the push_back. The parameter itself may
        // be a temporary that is gone once the caller's statement ends.
        queries.emplace_back(pixel.x(), pixel.y(), keyPointIndex, keyPoint, queryDescriptors.back().data());
    }

    // Runs the search with a filter that lets each point through. Tests about the filter, or about
    // what happens to old contents of the output, call the searcher directly instead, since this
    // helper starts from an empty vector.
    std::vector<cv::DMatch> search(slam::ReprojectionSearch &searcher, const std::vector<int> &candidates,
                                   bool unique) {
        std::vector<cv::DMatch> matches;
        searcher.searchByReprojection(*map, *keyFrame, *camera, candidates, queries, acceptAll, unique, matches);
        return matches;
    }

    // Kept as a std::function member so that tests calling the searcher directly can pass the same
    // filter as search does.
    std::function<bool(const slam::MapPoint &)> acceptAll = [](const slam::MapPoint &) { return true; };
};

// Builds a new searcher on each call, so an angle set in one test or loop pass does not carry over
// to the next. The tests rely on the default limits: 2 degrees and 0.2 of the descriptor bits.
std::unique_ptr<slam::ReprojectionSearch> defaultReprojectionSearch() {
    return slam::ReprojectionSearch::build(slam::ReprojectionSearchSettings());
}

TEST(ReprojectionSearch, GridHasTwentyCellsASideAtTwoDegreesAndTwelveAtTen) {
    // A wider angle needs larger cells, so the same square is split into fewer of them.
    const std::vector<std::pair<float, int>> cases = {{2.0f, 20}, {10.0f, 12}};
    for (const auto &[degrees, cells] : cases) {
        // setMaxAngle takes degrees and returns the cosine, which is the form resetDirectionGrid
        // expects. The temporary searcher is gone after this statement; the grid below depends on
        // the cosine alone.
        const double cosine = defaultReprojectionSearch()->setMaxAngle(degrees);
        EXPECT_DOUBLE_EQ(cosine, std::cos(double(degrees) * M_PI / 180.0));
        util::ImageGrid grid;
        slam::resetDirectionGrid(grid, cosine);
        EXPECT_EQ(grid.columns(), cells) << degrees;
        EXPECT_EQ(grid.rows(), cells) << degrees;
    }
}

TEST(ReprojectionSearch, StereographicPositionsOfDirections) {
    struct Case {
        Eigen::Vector3f direction;
        bool valid;
        float u, v;
    };
    const float s = std::sqrt(0.5f);
    // A unit direction maps to x / (1 + z) and y / (1 + z), and the range -1 to 1 is then moved to
    // 0 to 1. At 45 degrees sideways, 0.7071 / 1.7071 = 0.414 gives u = 0.707. The lower edge 0 is
    // valid and the upper edge 1 is not. For (0, -0.6, -0.8), -0.6 / 0.2 = -3 gives v = -1,
    // outside the square, and straight back divides 0 by 0.
    const std::vector<Case> cases = {
        {{0, 0, 1}, true, 0.5f, 0.5f},
        {{1, 0, 0}, false, 0, 0}, // sideways: on the disk's rim, u = 1
        {{-1, 0, 0}, true, 0.0f, 0.5f},
        {{s, 0, s}, true, 0.5f * (s / (s + 1.0f) + 1.0f), 0.5f},
        {{0, 0, -1}, false, 0, 0},
        {{0, -0.6f, -0.8f}, false, 0, 0}, // behind: outside the square
        // A point too far for a float: its direction is not a number.
        {{0, NAN, 0.5f}, false, 0, 0},
        {{NAN, 0, 0.5f}, false, 0, 0},
    };
    for (const Case &c : cases) {
        // The start values lie outside the square, so a call that returns true without writing u
        // and v fails the comparisons below.
        float u = -5.0f, v = -5.0f;
        ASSERT_EQ(slam::stereographicGridPosition(c.direction, u, v), c.valid) << c.direction.transpose();
        if (!c.valid) continue;
        EXPECT_NEAR(u, c.u, 1e-6f);
        EXPECT_NEAR(v, c.v, 1e-6f);
    }
}

TEST(ReprojectionSearch, PointOnTheBoundaryAngleIsStillCompared) {
    ReprojectionScene scene;
    // Angle 0: only directions whose cosine is exactly 1 are within it.
    auto searcher = defaultReprojectionSearch();
    // The comparison is exact on purpose: the test needs a limit of precisely 1, so that a point
    // on the axis lies right on the boundary and a strict comparison in the search would lose it.
    ASSERT_EQ(searcher->setMaxAngle(0.0f), 1.0);
    scene.addPoint(7, {0, 0, 5}, {reprojectionBits(0, 10)});
    // This point is 0.05 / 5 = 0.01 rad, about 0.57 degrees, off the axis. It has the same
    // descriptor as point 7, so the angle alone keeps it out.
    scene.addPoint(8, {0.05, 0, 5}, {reprojectionBits(0, 10)});
    scene.addQuery({float(REPROJECTION_CX), float(REPROJECTION_CY)}, 0, reprojectionBits(0, 12));
    const auto matches = scene.search(*searcher, {7, 8}, false);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].trainIdx, 7);
    EXPECT_EQ(matches[0].queryIdx, 0);
    // -1 is the value cv::DMatch uses when no train image is given.
    EXPECT_EQ(matches[0].imgIdx, -1);
    EXPECT_FLOAT_EQ(matches[0].distance, 2.0f);
}

TEST(ReprojectionSearch, PointsOutsideTheAngleAreNotCompared) {
    ReprojectionScene scene;
    auto searcher = defaultReprojectionSearch();
    // 1.9 and 2.1 degrees off the key point's ray (2 degrees allowed).
    const double inside = std::tan(1.9 * M_PI / 180.0) * 5.0, outside = std::tan(2.1 * M_PI / 180.0) * 5.0;
    // Both points carry the key point's own descriptor, so the angle alone decides. The offsets at
    // 5 m are about 0.166 m and 0.183 m. One is along +x and the other along -y, so the test does
    // not depend on a single axis.
    scene.addPoint(1, {inside, 0, 5}, {reprojectionBits(0, 10)});
    scene.addPoint(2, {0, -outside, 5}, {reprojectionBits(0, 10)});
    scene.addQuery({float(REPROJECTION_CX), float(REPROJECTION_CY)}, 0, reprojectionBits(0, 10));
    const auto matches = scene.search(*searcher, {1, 2}, false);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].trainIdx, 1);
}

TEST(ReprojectionSearch, GroupTakesTheSmallestDistanceOverAllPairs) {
    ReprojectionScene scene;
    auto searcher = defaultReprojectionSearch();
    const Eigen::Vector3d position(0.2, -0.1, 4.0);
    // Stored: bits 0-39 and 100-139. Query descriptors: 30, 20 and 3 bits
    // away from the second stored one; the third pair is the nearest.
    scene.addPoint(3, position, {reprojectionBits(0, 40), reprojectionBits(100, 140)});
    scene.addPoint(4, {-1, -1, 4}, {reprojectionBits(0, 40)}); // out of view of the key point
    const Eigen::Vector2f pixel = ReprojectionScene::pixelOf(position);
    // This descriptor equals the first one of point 3 and the one of point 4, so a search that
    // ignored the angle would report a match at distance 0. The record also moves the next group's
    // first record to position 1.
    scene.addQuery({-50, -50}, 0, reprojectionBits(0, 40)); // a key point of its own, elsewhere
    // The three records share key point index 5 and follow one another, which makes them one
    // group. The expected queryIdx is 1, the position in the query list, and not the key point
    // index 5.
    scene.addQuery(pixel, 5, reprojectionBits(100, 170));
    scene.addQuery(pixel, 5, reprojectionBits(100, 160));
    scene.addQuery(pixel, 5, reprojectionBits(100, 143));
    const auto matches = scene.search(*searcher, {3, 4}, true);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].queryIdx, 1); // the group's first record
    EXPECT_EQ(matches[0].trainIdx, 3);
    EXPECT_FLOAT_EQ(matches[0].distance, 3.0f);
}

TEST(ReprojectionSearch, PointWithoutDescriptorsIsNeverACandidate) {
    ReprojectionScene scene;
    auto searcher = defaultReprojectionSearch();
    scene.addPoint(1, {0, 0, 3}, {});
    // Both points lie on the key point's ray, so point 1 can drop out for no other reason than its
    // missing descriptors.
    scene.addPoint(2, {0, 0, 6}, {reprojectionBits(0, 30)});
    scene.addQuery({float(REPROJECTION_CX), float(REPROJECTION_CY)}, 0, reprojectionBits(0, 30));
    std::vector<int> filtered;
    const std::function<bool(const slam::MapPoint &)> recordingFilter = [&](const slam::MapPoint &p) {
        filtered.push_back(p.id);
        return true;
    };
    std::vector<cv::DMatch> matches;
    searcher->searchByReprojection(*scene.map, *scene.keyFrame, *scene.camera, {1, 2}, scene.queries, recordingFilter,
                                   false, matches);
    // The filter is not even asked about point 1: a point without descriptors is dropped before
    // the filter runs. A filter may therefore rely on being given points that have descriptors.
    EXPECT_EQ(filtered, std::vector<int>{2});
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].trainIdx, 2);
}

TEST(ReprojectionSearch, FilterDecidesAndAnEmptyFilterThrows) {
    ReprojectionScene scene;
    auto searcher = defaultReprojectionSearch();
    scene.addPoint(1, {0, 0, 3}, {reprojectionBits(0, 30)});
    scene.addQuery({float(REPROJECTION_CX), float(REPROJECTION_CY)}, 0, reprojectionBits(0, 30));
    // The vector starts with three entries, so finding it empty afterwards shows that the search
    // clears old results even when the filter rejects everything.
    std::vector<cv::DMatch> matches(3);
    const std::function<bool(const slam::MapPoint &)> rejectAll = [](const slam::MapPoint &) { return false; };
    searcher->searchByReprojection(*scene.map, *scene.keyFrame, *scene.camera, {1}, scene.queries, rejectAll, false,
                                   matches);
    EXPECT_TRUE(matches.empty());
    // Calling a std::function that holds no target throws std::bad_function_call. Candidate 1 has
    // a descriptor, so the search gets as far as asking the filter about it.
    const std::function<bool(const slam::MapPoint &)> empty;
    EXPECT_THROW(searcher->searchByReprojection(*scene.map, *scene.keyFrame, *scene.camera, {1}, scene.queries, empty,
                                                false, matches),
                 std::bad_function_call);
}

TEST(ReprojectionSearch, UnknownCandidateIdThrowsTheMapsError) {
    ReprojectionScene scene;
    auto searcher = defaultReprojectionSearch();
    std::vector<cv::DMatch> matches;
    // The scene holds no points and no queries. The unknown id has to be reported all the same,
    // rather than being skipped because there is nothing to match.
    EXPECT_THROW(scene.search(*searcher, {99}, false), std::out_of_range);
}

TEST(ReprojectionSearch, DistanceLimitIsAFifthOfTheDescriptorBits) {
    // 0.2 x 256 bits = 51.2.
    for (const auto &[differingBits, accepted] : std::vector<std::pair<int, bool>>{{51, true}, {52, false}}) {
        ReprojectionScene scene;
        auto searcher = defaultReprojectionSearch();
        scene.addPoint(1, {0, 0, 3}, {reprojectionBits(0, 100)});
        // The query lacks the lowest differingBits bits of the stored range [0, 100), so the
        // distance is exactly that number. 51 is below 51.2 and accepted, 52 is above it and
        // rejected.
        scene.addQuery({float(REPROJECTION_CX), float(REPROJECTION_CY)}, 0, reprojectionBits(differingBits, 100));
        EXPECT_EQ(scene.search(*searcher, {1}, false).size(), accepted ? 1u : 0u) << differingBits;
    }
    // The relative limit comes from the settings.
    slam::ReprojectionSearchSettings settings;
    settings.relativeMaxDistance = 0.1f; // 25.6 bits
    ReprojectionScene scene;
    auto searcher = slam::ReprojectionSearch::build(settings);
    scene.addPoint(1, {0, 0, 3}, {reprojectionBits(0, 100)});
    // 26 bits is just over the limit of 25.6 and well under the default of 51.2, so an empty
    // result shows that the setting is used.
    scene.addQuery({float(REPROJECTION_CX), float(REPROJECTION_CY)}, 0, reprojectionBits(26, 100));
    EXPECT_TRUE(scene.search(*searcher, {1}, false).empty());
}

TEST(ReprojectionSearch, ScaleAndViewingDirectionDecideWhichPairsCount) {
    // Log-scales further apart than ln(2.4) = 0.875, and viewing directions
    // between 0 and 60 degrees apart only, are compared; -1 and a zero
    // direction are unknown.
    const Eigen::Vector3f forward(0, 0, 1), at45(0, std::sqrt(0.5f), std::sqrt(0.5f)), at70(0, 0.9397f, 0.3420f),
        backward(0, 0, -1), zero = Eigen::Vector3f::Zero();
    struct Case {
        float storedLogScale, queryLogScale;
        Eigen::Vector3f storedDirection, queryDirection;
        bool matched;
    };
    // Log-scales 0.8 apart match and 0.9 apart do not, whichever side is larger. The directions
    // at45, at70 and backward have cosines of 0.707, 0.342 and -1 with forward, and of these the
    // pair with 0.342 is the one expected not to match.
    const std::vector<Case> cases = {
        {0.0f, 0.8f, zero, zero, true},
        {0.0f, 0.9f, zero, zero, false},
        {5.0f, REPROJECTION_UNKNOWN, zero, zero, true},
        {REPROJECTION_UNKNOWN, 5.0f, zero, zero, true},
        {-0.8f, 0.0f, zero, zero, true},
        {1.0f, 0.1f, zero, zero, false},
        {0.0f, 0.0f, forward, at45, true},
        {0.0f, 0.0f, forward, at70, false},
        {0.0f, 0.0f, forward, backward, true},
        {0.0f, 0.0f, forward, zero, true},
    };
    for (const Case &c : cases) {
        ReprojectionScene scene;
        auto searcher = defaultReprojectionSearch();
        // The descriptors are equal and the point lies on the key point's ray, so the scales and
        // viewing directions alone decide each case.
        scene.addPoint(1, {0, 0, 3}, {reprojectionBits(0, 10)},
                       {reprojectionKeyPoint(c.storedDirection, c.storedLogScale)});
        scene.addQuery({float(REPROJECTION_CX), float(REPROJECTION_CY)}, 0, reprojectionBits(0, 10),
                       reprojectionKeyPoint(c.queryDirection, c.queryLogScale));
        EXPECT_EQ(scene.search(*searcher, {1}, false).size(), c.matched ? 1u : 0u)
            << c.storedLogScale << " " << c.queryLogScale << " " << c.storedDirection.transpose() << " / "
            << c.queryDirection.transpose();
    }
}

TEST(ReprojectionSearch, UniqueKeepsTheCloserKeyPointOfAPoint) {
    ReprojectionScene scene;
    auto searcher = defaultReprojectionSearch();
    const Eigen::Vector3d position(0.1, 0.1, 5.0);
    scene.addPoint(1, position, {reprojectionBits(0, 50)});
    // The point lands on pixel (328, 208), as 400 * 0.1 / 5 = 8. The second key point below is one
    // pixel to the right, about 0.14 degrees away, so both pass the angle test.
    const Eigen::Vector2f pixel = ReprojectionScene::pixelOf(position);
    scene.addQuery(pixel, 0, reprojectionBits(0, 40)); // 10 bits
    scene.addQuery(pixel + Eigen::Vector2f(1, 0), 1, reprojectionBits(0, 46)); // 4 bits
    const auto all = scene.search(*searcher, {1}, false);
    ASSERT_EQ(all.size(), 2u);
    // Without the unique option both key points keep their match to the same point, and the closer
    // one comes first: 4 bits before 10.
    EXPECT_EQ(all[0].queryIdx, 1);
    EXPECT_EQ(all[1].queryIdx, 0);
    const auto unique = scene.search(*searcher, {1}, true);
    ASSERT_EQ(unique.size(), 1u);
    EXPECT_EQ(unique[0].queryIdx, 1);
    EXPECT_FLOAT_EQ(unique[0].distance, 4.0f);
}

TEST(ReprojectionSearch, NoCandidateClearsTheOutput) {
    ReprojectionScene scene;
    auto searcher = defaultReprojectionSearch();
    scene.addPoint(1, {0, 0, -3}, {reprojectionBits(0, 10)}); // behind the camera
    scene.addPoint(2, {0, 0, 0}, {reprojectionBits(0, 10)}); // at its centre
    scene.addQuery({float(REPROJECTION_CX), float(REPROJECTION_CY)}, 0, reprojectionBits(0, 10));
    // The first list is empty. The second holds points that have descriptors but cannot be
    // projected, so both ways of ending up without a candidate are covered.
    for (const std::vector<int> &candidates : {std::vector<int>{}, std::vector<int>{1, 2}}) {
        // Four old entries must be gone after the call; a search that returned early without
        // clearing would leave them there.
        std::vector<cv::DMatch> matches(4);
        searcher->searchByReprojection(*scene.map, *scene.keyFrame, *scene.camera, candidates, scene.queries,
                                       scene.acceptAll, true, matches);
        EXPECT_TRUE(matches.empty());
    }
}

TEST(ReprojectionSearch, CameraPoseInTheKeyFrameIsApplied) {
    // A camera looking along the key frame's x axis, the key frame moved and
    // turned in the world: only the point in front of that camera matches.
    ReprojectionScene scene;
    auto searcher = defaultReprojectionSearch();
    scene.keyFrame->pose = util::SE3d::fromTranslationQuaternion(
        {1, 2, 3}, Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ())));
    // Key-frame x becomes camera z.
    scene.camera->pose = util::SE3d::fromTranslationQuaternion(
        {0, 0, 0}, Eigen::Quaterniond(Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitY())));
    // A key frame's pose takes key-frame coordinates to the world, while a camera's pose takes
    // key-frame coordinates to the camera.
    const util::SE3d keyFrameToWorld = scene.keyFrame->pose;
    // In camera coordinates this point is (0, 0, 4), right on the axis. Point 2 becomes (-4, 0,
    // 0), 90 degrees to the side. If the camera pose were ignored, point 2 would match instead; if
    // it were applied the wrong way round, point 1 would be behind the camera.
    scene.addPoint(1, keyFrameToWorld * Eigen::Vector3d(4, 0, 0), {reprojectionBits(0, 10)});
    scene.addPoint(2, keyFrameToWorld * Eigen::Vector3d(0, 0, 4), {reprojectionBits(0, 10)});
    scene.addQuery({float(REPROJECTION_CX), float(REPROJECTION_CY)}, 0, reprojectionBits(0, 10));
    const auto matches = scene.search(*searcher, {1, 2}, false);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].trainIdx, 1);
}

TEST(ReprojectionSearch, CandidatesWithTheirOwnStoreMatchLikeMapPoints) {
    // The same points, once in the map and once as candidates with a store;
    // point 3 has no descriptors and never matches.
    ReprojectionScene scene;
    std::mt19937 random(9);
    std::uniform_real_distribution<double> coordinate(-0.5, 0.5);
    std::vector<slam::ReprojectionCandidate> candidates;
    slam::DescriptorStore store;
    std::vector<int> ids;
    for (int id = 1; id <= 40; ++id) {
        const Eigen::Vector3d position(coordinate(random), coordinate(random), 3.0 + coordinate(random));
        std::vector<Descriptor> descriptors;
        // The highest bit used is 109, for id 40, so the ranges fit the descriptor. Neighbouring
        // ids share most of their bits, which gives the search several close candidates to choose
        // between.
        if (id != 3) descriptors = {reprojectionBits(id, id + 20), reprojectionBits(2 * id, 2 * id + 30)};
        const Eigen::Vector3f direction = position.normalized().cast<float>();
        // The stored log-scale 0.5 and the query's 0.2 are 0.3 apart, within the scale limit, so
        // the right pairs are compared.
        const std::vector<slam::DescriptorObservationBase> keyPoints(2, reprojectionKeyPoint(direction, 0.5f));
        scene.addPoint(id, position, descriptors, keyPoints);
        slam::ReprojectionCandidate candidate;
        candidate.id = id;
        candidate.position = position;
        // Read before this point's descriptors are added, so that they fill the range starting
        // here. Points 1 and 2 take two places each, so point 3 gets start 4 with count 0 and
        // point 4 starts at 4 as well.
        candidate.firstDescriptor = std::uint32_t(store.size());
        for (std::size_t i = 0; i < descriptors.size(); ++i)
            store.reserveForAppend(keyPoints[i], descriptors[i].data(), 32);
        candidate.descriptorCount = std::uint32_t(descriptors.size());
        candidates.push_back(candidate);
        ids.push_back(id);
        // The 20 even ids and id 3 give 21 queries, within the scene's reserved 64. Each query
        // differs by one bit from its point's first stored descriptor. The query for id 3 sits on
        // a point that has nothing to compare with.
        if (id % 2 == 0 || id == 3)
            scene.addQuery(ReprojectionScene::pixelOf(position), id, reprojectionBits(id + 1, id + 20),
                           reprojectionKeyPoint(direction, 0.2f));
    }
    auto searcher = defaultReprojectionSearch();
    for (const bool unique : {false, true}) {
        const auto fromMap = scene.search(*searcher, ids, unique);
        std::vector<cv::DMatch> fromStore;
        // This entry point takes neither a map nor a filter: positions and descriptor ranges come
        // from the candidates and the store. The candidates are in the same order as ids, so the
        // two results can be compared entry by entry.
        searcher->searchCandidates(*scene.keyFrame, *scene.camera, candidates, store, scene.queries, unique, fromStore);
        ASSERT_EQ(fromStore.size(), fromMap.size());
        EXPECT_GE(fromMap.size(), 20u);
        for (std::size_t i = 0; i < fromMap.size(); ++i) {
            EXPECT_EQ(fromStore[i].queryIdx, fromMap[i].queryIdx);
            EXPECT_EQ(fromStore[i].trainIdx, fromMap[i].trainIdx);
            // Exact equality is fine here, as the distances are whole numbers of bits, which a
            // float holds exactly.
            EXPECT_EQ(fromStore[i].distance, fromMap[i].distance);
            EXPECT_NE(fromStore[i].trainIdx, 3);
        }
    }
}

TEST(ReprojectionSearch, FindsTheRightPointsFromASlightlyWrongPose) {
    // 500 points spread over the view at 2 to 10 m with random descriptors;
    // each key point carries its point's descriptor with 12 bits flipped and
    // sits where the true pose sees it, while the search uses a pose turned
    // 0.5 degrees away.
    std::mt19937 random(55);
    std::uniform_real_distribution<double> pixelX(20, 620), pixelY(20, 380), depth(2, 10);
    std::uniform_int_distribution<int> byte(0, 255), bit(0, 255);
    ReprojectionScene scene;
    // Has to come before the first addQuery: the constructor reserved 64 places, and growing later
    // would leave the views pointing at freed memory.
    scene.queryDescriptors.reserve(500);
    const util::SE3d truePose = util::SE3d::fromTranslationQuaternion(
        {0.3, -0.2, 0.1}, Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized())));
    // Multiplying on the right turns the camera about its own centre. Without a shift, each ray
    // turns by at most 0.5 degrees whatever the point's depth, so the right point stays inside the
    // 2 degree limit.
    const util::SE3d searchPose =
        truePose * util::SE3d::fromTranslationQuaternion(
                       {0, 0, 0}, Eigen::Quaterniond(
                                      Eigen::AngleAxisd(0.5 * M_PI / 180.0, Eigen::Vector3d(1, -1, 0.5).normalized())));
    scene.keyFrame->pose = searchPose;
    std::vector<int> candidates;
    for (int id = 1; id <= 500; ++id) {
        const double z = depth(random);
        // The inverse of pixelOf at depth z: pixel x 520 at 4 m gives (520 - 320) / 400 * 4 = 2 m.
        const Eigen::Vector3d inCamera((pixelX(random) - REPROJECTION_CX) / REPROJECTION_FOCAL * z,
                                       (pixelY(random) - REPROJECTION_CY) / REPROJECTION_FOCAL * z, z);
        Descriptor stored;
        for (auto &b : stored) b = std::uint8_t(byte(random));
        scene.addPoint(id, truePose * inCamera, {stored});
        candidates.push_back(id);
        Descriptor seen = stored;
        for (int k = 0; k < 12; ++k) {
            const int b = bit(random);
            // The bits are flipped with an exclusive or, so a bit drawn twice returns to its old
            // value. The distance to the right point is thus at most 12, and sometimes less.
            seen[std::size_t(b / 8)] ^= std::uint8_t(1 << (b % 8));
        }
        // The key point index id - 1 is also the record's position in the list, which is why the
        // right match below has trainIdx equal to queryIdx + 1.
        scene.addQuery(ReprojectionScene::pixelOf(inCamera), id - 1, seen);
    }
    auto searcher = defaultReprojectionSearch();
    const auto matches = scene.search(*searcher, candidates, true);
    int right = 0;
    for (const cv::DMatch &m : matches) {
        // Two unrelated random descriptors differ in about 128 of the 256 bits, far over the limit
        // of 51.2. An accepted match should therefore be the right one, at no more than the 12
        // flipped bits.
        EXPECT_LE(m.distance, 12.0f);
        if (m.trainIdx == m.queryIdx + 1) ++right;
    }
    EXPECT_GE(right, 475) << "of 500";
}

} // namespace
