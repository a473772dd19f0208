/*
 * Tests the selection of matches that use each query or train index a limited number of times, and
 * the index map with constant bookkeeping rules that can be cleared and refilled. Candidates are
 * added one by one, then a selection goes through them by increasing distance and keeps those
 * whose indices are still free. Selections shrink the matcher's own list, so a second one works on
 * what the first left until clear() is called. Fixed tables cover the rules, and random candidates
 * are compared with a simple greedy version.
 */
#include "util/containers/stamped_index_map.h"
#include "util/math/unique_matcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <tuple>

namespace {

using Triple = std::tuple<int, int, float>; // query, train, distance

std::vector<Triple> triples(const std::vector<cv::DMatch> &matches) {
    std::vector<Triple> out;
    for (const cv::DMatch &m : matches) out.emplace_back(m.queryIdx, m.trainIdx, m.distance);
    return out;
}

std::unique_ptr<util::UniqueMatcher> matcherWith(const std::vector<Triple> &candidates) {
    auto matcher = util::UniqueMatcher::create();
    // The order of adding matters, because it decides between equal distances. The image index is
    // a constant here, as triples() does not carry it over.
    for (const Triple &t : candidates) matcher->add(cv::DMatch(std::get<0>(t), std::get<1>(t), -1, std::get<2>(t)));
    return matcher;
}

TEST(UniqueMatcher, Selections) {
    // By distance these are (1,0), (0,1), (0,0). One to one keeps the first two, which together
    // use up both queries and both trains, so the third is refused.
    const std::vector<Triple> three = {{0, 0, 1.0f}, {1, 0, 0.5f}, {0, 1, 0.7f}};
    std::vector<Triple> four = three;
    // Repeats the pair (0,0) at a smaller distance. Unique query now keeps (1,0) at 0.5 and (0,0)
    // at 0.6, after which both later candidates find query 0 taken.
    four.emplace_back(0, 0, 0.6f);
    const struct {
        const char *name;
        std::vector<Triple> candidates;
        // Lambdas without captures convert to this plain function pointer, so each row can name
        // its own selection.
        const std::vector<cv::DMatch> &(*select)(util::UniqueMatcher &);
        // Listed by increasing distance, which is also the order of the result. A limit counts
        // uses of a train only: with limit 2, train 0 keeps 0.5 and 0.6 and refuses 1.0, whatever
        // the queries are.
        std::vector<Triple> expected;
    } cases[] = {
        {"one to one",
         three,
         [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & { return m.selectOneToOne(); },
         {{1, 0, 0.5f}, {0, 1, 0.7f}}},
        {"unique train",
         four,
         [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & { return m.selectUniqueTrain(); },
         {{1, 0, 0.5f}, {0, 1, 0.7f}}},
        {"unique query",
         four,
         [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & { return m.selectUniqueQuery(); },
         {{1, 0, 0.5f}, {0, 0, 0.6f}}},
        {"one to one on four",
         four,
         [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & { return m.selectOneToOne(); },
         {{1, 0, 0.5f}, {0, 1, 0.7f}}},
        {"sorted",
         four,
         [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & { return m.sortedMatches(); },
         {{1, 0, 0.5f}, {0, 0, 0.6f}, {0, 1, 0.7f}, {0, 0, 1.0f}}},
        {"limit 0",
         four,
         [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & { return m.selectPerTrainLimit(0); },
         {}},
        {"limit 1",
         four,
         [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & { return m.selectPerTrainLimit(1); },
         {{1, 0, 0.5f}, {0, 1, 0.7f}}},
        {"limit 2",
         four,
         [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & { return m.selectPerTrainLimit(2); },
         {{1, 0, 0.5f}, {0, 0, 0.6f}, {0, 1, 0.7f}}},
        {"empty", {}, [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & { return m.selectOneToOne(); }, {}},
        // Equal distances: the candidate added first wins.
        {"tie, first added wins",
         {{5, 9, 0.3f}, {6, 9, 0.3f}, {5, 8, 0.3f}},
         [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & { return m.selectOneToOne(); },
         {{5, 9, 0.3f}}},
        {"negative indices are indices too",
         {{-1, -1, 2.0f}, {-1, -2, 1.0f}, {-2, -1, 3.0f}},
         [](util::UniqueMatcher &m) -> const std::vector<cv::DMatch> & { return m.selectOneToOne(); },
         {{-1, -2, 1.0f}, {-2, -1, 3.0f}}},
    };
    for (const auto &c : cases) {
        auto matcher = matcherWith(c.candidates);
        // The selection returns a reference, so triples() copies the matches while the matcher
        // still exists.
        EXPECT_EQ(triples(c.select(*matcher)), c.expected) << c.name;
    }
}

TEST(UniqueMatcher, ImgIdxIsCarriedAlongUntouched) {
    auto matcher = util::UniqueMatcher::create();
    matcher->add(cv::DMatch(1, 2, 7, 0.5f));
    matcher->add(cv::DMatch(3, 4, -1, 0.25f));
    const auto &kept = matcher->selectOneToOne();
    ASSERT_EQ(kept.size(), 2u);
    // The result is ordered by distance, so the match added second, at 0.25, comes first.
    EXPECT_EQ(kept[0].imgIdx, -1);
    EXPECT_EQ(kept[1].imgIdx, 7);
}

TEST(UniqueMatcher, SelectionsChainAndClearForgets) {
    auto matcher = matcherWith({{0, 0, 1.0f}, {1, 0, 0.5f}, {0, 1, 0.7f}, {0, 0, 0.6f}});
    EXPECT_EQ(matcher->selectUniqueQuery().size(), 2u); // (1,0) and (0,0)
    // On what is left, train 0 appears twice: one survives.
    EXPECT_EQ(triples(matcher->selectUniqueTrain()), (std::vector<Triple>{{1, 0, 0.5f}}));
    matcher->clear();
    EXPECT_TRUE(matcher->sortedMatches().empty());
    matcher->add(cv::DMatch(4, 4, -1, 0.1f));
    // Goes through only if clear() dropped the old candidates as well as the record of used
    // indices.
    EXPECT_EQ(triples(matcher->selectOneToOne()), (std::vector<Triple>{{4, 4, 0.1f}}));
}

TEST(UniqueMatcher, NanDistancesSortLastWithoutBreakingTheSort) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> distance(0, 1);
    auto matcher = util::UniqueMatcher::create();
    // Every comparison with NaN is false, so a plain less-than would not be a valid ordering for a
    // sort. Each fifth distance is NaN, which makes 60 of the 300.
    for (int i = 0; i < 300; ++i) matcher->add(cv::DMatch(i, i % 7, -1, i % 5 == 0 ? NAN : distance(rng)));
    const auto &sorted = matcher->sortedMatches();
    ASSERT_EQ(sorted.size(), 300u);
    for (std::size_t i = 0; i < 240; ++i) EXPECT_FALSE(std::isnan(sorted[i].distance)) << i;
    for (std::size_t i = 240; i < 300; ++i) EXPECT_TRUE(std::isnan(sorted[i].distance)) << i;
    for (std::size_t i = 1; i < 240; ++i) EXPECT_LE(sorted[i - 1].distance, sorted[i].distance);
}

// Against a plain greedy reference on random candidates, repeatedly on one
// matcher so that the reused bookkeeping is exercised across frames.
TEST(UniqueMatcher, GreedyOneToOneOnRandomCandidates) {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> index(0, 60);
    std::uniform_int_distribution<int> level(0, 20); // many ties
    auto matcher = util::UniqueMatcher::create();
    for (int frame = 0; frame < 5; ++frame) {
        matcher->clear();
        std::vector<Triple> candidates;
        // The list grows from 400 to 1600 candidates over the frames, while only 61 different
        // indices exist on each side, so most candidates are refused.
        for (int i = 0; i < 400 + 300 * frame; ++i) candidates.emplace_back(index(rng), index(rng), level(rng) * 0.1f);
        for (const Triple &t : candidates) matcher->add(cv::DMatch(std::get<0>(t), std::get<1>(t), -1, std::get<2>(t)));
        std::vector<std::size_t> order(candidates.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Sorting positions stably keeps equal distances in the order they were added, which is
        // the rule the matcher has to follow as well.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return std::get<2>(candidates[a]) < std::get<2>(candidates[b]);
        });
        std::set<int> queries, trains;
        std::vector<Triple> expected;
        for (std::size_t i : order) {
            const auto &[q, t, d] = candidates[i];
            // Either index being taken is enough to refuse a candidate, and a refused candidate
            // marks nothing as used.
            if (queries.count(q) || trains.count(t)) continue;
            queries.insert(q);
            trains.insert(t);
            expected.push_back(candidates[i]);
        }
        EXPECT_EQ(triples(matcher->selectOneToOne()), expected) << "frame " << frame;
    }
}

TEST(StampedIndexMap, CountsInsertsAndClears) {
    util::StampedIndexMap map;
    EXPECT_FALSE(map.contains(3));
    EXPECT_TRUE(map.insert(3));
    EXPECT_FALSE(map.insert(3));
    // Access by index creates a missing entry at zero, so the first increment gives 1.
    EXPECT_EQ(++map[-5], 1u);
    EXPECT_EQ(++map[-5], 2u);
    // insert() marked the key as present but left its value at zero.
    EXPECT_EQ(map[3], 0u);
    // Grows past its initial capacity and keeps every entry.
    for (std::int64_t k = 1000; k < 3000; ++k) map[k] = std::uint64_t(k);
    // The 2000 new keys plus the earlier 3 and -5.
    EXPECT_EQ(map.size(), 2002u);
    for (std::int64_t k = 1000; k < 3000; ++k) ASSERT_EQ(map[k], std::uint64_t(k));
    EXPECT_EQ(map[-5], 2u);
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_FALSE(map.contains(-5));
    EXPECT_FALSE(map.contains(1500));
    // Reading through the index operator adds the key again, so stale values from before the clear
    // must not come back with it.
    EXPECT_EQ(map[1500], 0u) << "a cleared entry comes back at zero";
    // The smallest 64-bit key is an ordinary key: absent until inserted, so it cannot double as a
    // marker for empty places.
    EXPECT_TRUE(map.contains(std::numeric_limits<std::int64_t>::min()) == false);
    EXPECT_TRUE(map.insert(std::numeric_limits<std::int64_t>::min()));
}

} // namespace
