/*
 * Exercises the factories for descriptor kinds, the sizes, limits and distances those kinds
 * report, and the matchers for key points and for map points. Distances are checked against direct
 * sums computed here, while the matching tests use synthetic 32-byte descriptors whose bit
 * patterns let the expected distance be worked out by hand. DescriptorMap supplies the map side:
 * tests edit its public lists, and it hands them to the matcher in the store layout. Each test
 * builds the kinds it needs, so no state passes from one test to the next.
 */
#include "tracker/descriptors/descriptors.h"
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/descriptors/map_descriptors.h"

#include "parameters/parameters.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <map>
#include <random>

namespace {

odometry::Parameters withType(int type) {
    odometry::Parameters p;
    p.slam.descriptorType = type;
    return p;
}

// A row expects either a built kind of the given size or an exception text; in the second case
// descriptorSize is not read.
struct KindCase {
    int type;
    std::string error; // empty: built
    std::size_t descriptorSize;
};

TEST(DescriptorKinds, BuildByType) {
    const std::vector<KindCase> cases = {
        {0, "", 32},
        {1, "", 32},
        {2, "", 512},
        {3, "Orvanta error: x:86", 0},
        {7, "Orvanta error: x:86", 0},
        {8, "Orvanta error: ONNX descriptors are not supported in this build.", 0},
        {9, "Orvanta error: x:86", 0},
        {-1, "Orvanta error: x:86", 0},
    };
    for (const KindCase &c : cases) {
        const odometry::Parameters parameters = withType(c.type);
        if (c.error.empty()) {
            auto kind = slam::Descriptors::build(parameters);
            EXPECT_EQ(kind->properties().descriptorSize(), c.descriptorSize) << c.type;
        } else {
            EXPECT_EQ(errorOf([&] { slam::Descriptors::build(parameters); }), c.error) << c.type;
        }
    }
}

// DescriptorProperties::build accepts types that Descriptors::build refuses: 3 and 8 have sizes
// and limits here but throw in the test above. Having properties therefore does not mean that a
// kind can be built.
TEST(DescriptorKinds, PropertiesOfEachKind) {
    odometry::Parameters p;
    struct Case {
        int type;
        std::size_t size;
        float threshold; // at relative 0.2
        float scaleRatio;
    };
    for (const Case &c : std::vector<Case>{{0, 32, 51.2f, 2.4f},
                                           {1, 32, 51.2f, 2.4f},
                                           {2, 512, 200000.0f, 10.0f},
                                           {3, 1024, 1.2f, 10.0f},
                                           {5, 512, 1.2f, 10.0f},
                                           {8, 1024, 1.2f, 10.0f}}) {
        p.slam.descriptorType = c.type;
        auto properties = slam::DescriptorProperties::build(p.slam);
        EXPECT_EQ(properties->descriptorSize(), c.size) << c.type;
        // The size goes in as bytes. For a 32-byte descriptor the relative limit 0.2 becomes 0.2 *
        // 32 * 8 = 51.2 differing bits, whereas types 3, 5 and 8 give 1.2 whether they hold 512 or
        // 1024 bytes.
        EXPECT_FLOAT_EQ(properties->distanceThreshold(properties->descriptorSize(), 0.2f), c.threshold) << c.type;
        EXPECT_FLOAT_EQ(properties->maxScaleRatio(), c.scaleRatio) << c.type;
        EXPECT_FLOAT_EQ(properties->maxViewAngle(), 60.0f);
    }
    p.slam.descriptorType = 9;
    EXPECT_EQ(errorOf([&] { slam::DescriptorProperties::build(p.slam); }), "Orvanta error: x:101");
}

// Bits that differ between two 32-byte descriptors, counted directly.
int bitsApart(const std::uint8_t *a, const std::uint8_t *b) {
    int count = 0;
    for (int i = 0; i < 32; ++i) count += int(std::bitset<8>(a[i] ^ b[i]).count());
    return count;
}

// The size argument of distance() and distances() counts 8-byte words, unlike descriptorSize(),
// which counts bytes: 4 covers 32 bytes, and 64 covers the 512 bytes of 128 floats.
TEST(DescriptorKinds, DistancesAgainstDirectCounts) {
    std::mt19937 engine(4);
    odometry::Parameters p;
    auto orb = slam::DescriptorProperties::build(p.slam);
    for (int round = 0; round < 50; ++round) {
        std::uint8_t a[33], b[33];
        for (int i = 0; i < 33; ++i) a[i] = std::uint8_t(engine()), b[i] = std::uint8_t(engine());
        // Unaligned on purpose.
        EXPECT_EQ(orb->distance(a + 1, b + 1, 4), float(bitsApart(a + 1, b + 1)));
    }

    // The batch form scores a query against a set, each entry as the pair
    // form would (an empty set writes nothing).
    std::vector<std::array<std::uint8_t, 33>> set(9);
    for (auto &d : set)
        for (auto &byte : d) byte = std::uint8_t(engine());
    std::vector<const std::uint8_t *> others;
    // The 33-byte arrays lie back to back, so these pointers sit 1, 34, 67 and so on bytes into
    // the buffer. Nine entries thus cover every offset modulo 8.
    for (const auto &d : set) others.push_back(d.data() + 1);
    // One element longer than the set and filled with -1, a value no distance can take, so that a
    // write past the end shows in batch.back().
    std::vector<float> batch(set.size() + 1, -1.0f);
    orb->distances(set[0].data() + 1, others.data(), others.size(), 4, batch.data());
    for (std::size_t i = 0; i < set.size(); ++i) EXPECT_EQ(batch[i], float(bitsApart(others[0], others[i]))) << i;
    EXPECT_EQ(batch[0], 0.0f);
    EXPECT_EQ(batch.back(), -1.0f);
    batch[0] = -1.0f;
    orb->distances(set[0].data() + 1, others.data(), 0, 4, batch.data());
    EXPECT_EQ(batch[0], -1.0f);

    p.slam.descriptorType = 2;
    auto sift = slam::DescriptorProperties::build(p.slam);
    std::vector<float> x(128), y(128);
    // The SIFT distance is the sum of squared differences, with no square root taken.
    double expected = 0.0;
    for (int i = 0; i < 128; ++i) {
        x[std::size_t(i)] = float(i) * 0.5f;
        y[std::size_t(i)] = float(i % 7);
        expected += double(x[std::size_t(i)] - y[std::size_t(i)]) * double(x[std::size_t(i)] - y[std::size_t(i)]);
    }
    EXPECT_NEAR(sift->distance(reinterpret_cast<const std::uint8_t *>(x.data()),
                               reinterpret_cast<const std::uint8_t *>(y.data()), 64),
                expected, expected * 1e-6);
    // The query x is placed second, so its exact 0 must land at index 1; results written in the
    // wrong order would fail.
    const std::uint8_t *both[] = {reinterpret_cast<const std::uint8_t *>(y.data()),
                                  reinterpret_cast<const std::uint8_t *>(x.data())};
    float scored[2];
    sift->distances(reinterpret_cast<const std::uint8_t *>(x.data()), both, 2, 64, scored);
    EXPECT_NEAR(scored[0], expected, expected * 1e-6);
    EXPECT_EQ(scored[1], 0.0f);
}

// Matcher setting 1 passes with the default descriptor type, while types 1 and 2 throw as soon as
// they are built, before any matching.
TEST(DescriptorKinds, UnsupportedMatcherIsRefusedOnlyByOpenCvKinds) {
    odometry::Parameters p;
    p.slam.descriptorUtilsType = 1;
    EXPECT_NO_THROW(slam::Descriptors::build(p));
    p.slam.descriptorType = 1;
    EXPECT_EQ(errorOf([&] { slam::Descriptors::build(p); }), "Orvanta error: x:117");
    p.slam.descriptorType = 2;
    EXPECT_EQ(errorOf([&] { slam::Descriptors::build(p); }), "Orvanta error: x:117");
}

// Sets the lowest bits, so two results differ by the difference of their counts: withBits(190) and
// withBits(200) are 10 bits apart. The count must not exceed 256, because the array index is
// unchecked.
std::array<std::uint8_t, 32> withBits(int differing) {
    std::array<std::uint8_t, 32> d{};
    for (int i = 0; i < differing; ++i) d[std::size_t(i / 8)] |= std::uint8_t(1 << (i % 8));
    return d;
}

// addDescriptor takes no key point index: descriptors go to the key point added last. An empty
// list leaves a key point without descriptors that still takes up an index.
void addPoint(slam::KeyPointsWithDescriptors &set, const std::vector<std::array<std::uint8_t, 32>> &descriptors) {
    set.addKeyPoint({});
    for (const auto &d : descriptors) set.addDescriptor(d.data(), 32);
}

TEST(DescriptorUtils, KeyPointMatchingIsExhaustiveNearestWithKeyPointIndices) {
    auto kind = slam::Descriptors::build(odometry::Parameters());
    slam::DescriptorUtils &utils = kind->utils();
    slam::KeyPointsWithDescriptors train, query, empty;
    addPoint(train, {withBits(0)});
    addPoint(train, {withBits(40), withBits(200)});
    addPoint(train, {withBits(40)}); // ties with key point 1: the first wins
    addPoint(query, {withBits(3)});
    addPoint(query, {});
    addPoint(query, {withBits(190), withBits(45)});

    // Filled beforehand, so the calls with an empty side must clear old matches and not merely add
    // none.
    std::vector<cv::DMatch> matches(3);
    utils.matchKeyPoints(train, empty, matches);
    EXPECT_TRUE(matches.empty());
    utils.matchKeyPoints(empty, query, matches);
    EXPECT_TRUE(matches.empty());

    // There is one match per query descriptor, not per key point: key point 1 has none and key
    // point 2 has two. For withBits(190) the train distances are 190, 150, 10 and 150; for
    // withBits(45) they are 45, 5, 155 and 5, where the first 5 wins.
    utils.matchKeyPoints(train, query, matches);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].queryIdx, 0);
    EXPECT_EQ(matches[0].trainIdx, 0);
    EXPECT_FLOAT_EQ(matches[0].distance, 3.0f);
    EXPECT_EQ(matches[1].queryIdx, 2);
    EXPECT_EQ(matches[1].trainIdx, 1);
    EXPECT_FLOAT_EQ(matches[1].distance, 10.0f);
    EXPECT_EQ(matches[2].queryIdx, 2);
    EXPECT_EQ(matches[2].trainIdx, 1);
    EXPECT_FLOAT_EQ(matches[2].distance, 5.0f);
    EXPECT_EQ(matches[2].imgIdx, -1);

    // Matching a set against itself does not exclude the same key point, unlike matchMapPoints.
    // The four descriptors each find a distance of 0.
    utils.matchKeyPoints(train, train, matches);
    ASSERT_EQ(matches.size(), 4u);
    EXPECT_EQ(matches[1].trainIdx, 1);
    EXPECT_EQ(matches[3].trainIdx, 1); // identical to key point 1's first descriptor, found first
    for (const cv::DMatch &m : matches) EXPECT_EQ(m.distance, 0.0f);
}

// A map whose points each keep a list of descriptors.
class DescriptorMap : public slam::MapDescriptors {
public:
    std::map<int, std::vector<int>> observed;
    std::map<int, std::vector<std::array<std::uint8_t, 32>>> descriptors;

    const std::vector<int> &observedMapPointIds(int keyFrameId) const override { return observed.at(keyFrameId); }
    // An unknown id and a point with an empty list both count as having no observations.
    bool hasDescriptorObservations(int id) const override {
        auto it = descriptors.find(id);
        return it != descriptors.end() && !it->second.empty();
    }
    // The returned range refers to the cached store. std::map does not move its nodes, so adding a
    // store for another id leaves earlier ranges intact, but changing this id's list makes the
    // next call refill the store under them.
    slam::DescriptorObservationRange descriptorObservations(int id) const override {
        const auto &source = descriptors.at(id);
        std::vector<std::uint8_t> bytes;
        for (const auto &d : source) bytes.insert(bytes.end(), d.begin(), d.end());
        slam::DescriptorStore &store = stores[id];
        // Rebuilt only when `descriptors` changed, so that views handed out
        // earlier stay valid.
        if (store.descriptors != bytes || store.size() != source.size()) {
            store.clear();
            for (const auto &d : source) store.reserveForAppend(slam::DescriptorObservationBase{}, d.data(), 32);
        }
        return slam::DescriptorObservationRange(store);
    }
    std::uint64_t descriptorSize() const override { return 32; }

private:
    // Copies of `descriptors` in the map's store layout.
    mutable std::map<int, slam::DescriptorStore> stores;
};

// `to` is exclusive, so bitsBetween(0, 0) has no bit set and bitsBetween(0, 51) has 51.
std::array<std::uint8_t, 32> bitsBetween(int from, int to) {
    std::array<std::uint8_t, 32> d{};
    for (int i = from; i < to; ++i) d[std::size_t(i / 8)] |= std::uint8_t(1 << (i % 8));
    return d;
}

TEST(DescriptorUtils, MapPointMatchingSkipsItselfAndHonoursTheThreshold) {
    auto kind = slam::Descriptors::build(odometry::Parameters());
    DescriptorMap map;
    map.observed[1] = {10, 11, 12};
    map.descriptors[10] = {bitsBetween(0, 0)};
    map.descriptors[11] = {bitsBetween(128, 256)};
    map.descriptors[12] = {};
    map.descriptors[20] = {bitsBetween(0, 51)}; // 51 bits from point 10
    // Point 11 has bits 128 to 255 and the first descriptor here has 180 to 255, which leaves bits
    // 128 to 179, 52 in all. The second descriptor is 128 bits away.
    map.descriptors[21] = {bitsBetween(180, 256), bitsBetween(0, 256)}; // 52 bits from point 11

    std::vector<cv::DMatch> matches(1);
    kind->utils().matchMapPoints(map, 1, {}, matches, 0.2f);
    EXPECT_TRUE(matches.empty());

    // Threshold 0.2 * 256 = 51.2 bits: 51 passes, 52 does not.
    kind->utils().matchMapPoints(map, 1, {10, 11, 20, 21}, matches, 0.2f);
    // Only point 10 finds a partner: the best for 11 is 52 bits away, and 12 has no descriptors.
    // queryIdx and trainIdx hold map point ids here, not positions in a list.
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].queryIdx, 10);
    EXPECT_EQ(matches[0].trainIdx, 20);
    EXPECT_EQ(matches[0].imgIdx, -1);
    EXPECT_FLOAT_EQ(matches[0].distance, 51.0f);

    // A point never matches itself, however close.
    map.descriptors[11] = {bitsBetween(0, 10)};
    kind->utils().matchMapPoints(map, 1, {11}, matches, 0.2f);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].queryIdx, 10);
    // Points 10 and 11 are now 10 bits apart and each picks the other, one match per direction, in
    // the order in which the key frame lists its points.
    kind->utils().matchMapPoints(map, 1, {10, 11}, matches, 1.0f);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].trainIdx, 11);
    EXPECT_EQ(matches[1].trainIdx, 10);

    // Of equally near candidates the one listed first is taken, whichever
    // of its descriptors is the near one.
    map.observed[2] = {10};
    // Seen from point 10, which has no bits set, point 30 offers distances 60 and 5 and point 31
    // offers 5. Their best distances tie, so only the order can decide.
    map.descriptors[30] = {bitsBetween(0, 60), bitsBetween(0, 5)};
    map.descriptors[31] = {bitsBetween(100, 105)};
    for (const std::vector<int> &order : {std::vector<int>{30, 31}, std::vector<int>{31, 30}}) {
        kind->utils().matchMapPoints(map, 2, order, matches, 0.2f);
        ASSERT_EQ(matches.size(), 1u);
        EXPECT_EQ(matches[0].trainIdx, order[0]);
        EXPECT_FLOAT_EQ(matches[0].distance, 5.0f);
    }
}

} // namespace
