#include "odometry/update/accepted_taper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using odometry::TAPER_RANK_BLUR;
using odometry::taperWeights;

// Levels of accepted tracks well apart (ten blurs), in rank order.
std::vector<double> spreadLevels(int count) {
    std::vector<double> levels;
    for (int i = 0; i < count; ++i) levels.push_back(-3.0 + 10.0 * TAPER_RANK_BLUR * i);
    return levels;
}

TEST(AcceptedTaper, WellSeparatedTracksFollowTheRampByRank) {
    for (const auto &[cap, taper] : {std::pair{5, 4}, std::pair{20, 8}, std::pair{3, 1}, std::pair{2, 3}}) {
        const std::vector<double> levels = spreadLevels(cap + taper);
        std::vector<double> weights;
        taperWeights(levels, 0, cap, taper, weights);
        ASSERT_EQ(weights.size(), levels.size());
        double sum = 0;
        for (int r = 0; r < cap + taper; ++r) {
            const double expected = r < cap ? 1.0 : double(cap + taper - 1 - r) / taper;
            EXPECT_NEAR(weights[std::size_t(r)], expected, 1e-3) << cap << " " << taper << " rank " << r;
            sum += weights[std::size_t(r)];
        }
        EXPECT_NEAR(sum, cap + (taper - 1) / 2.0, 1e-2) << cap << " " << taper;
    }
}

TEST(AcceptedTaper, WeightsFollowTheLevelsNotTheAcceptanceOrder) {
    // A landmark goes first whatever its key: its rank is still its level's.
    std::vector<double> levels = spreadLevels(9);
    std::vector<double> inOrder, moved;
    taperWeights(levels, 0, 5, 4, inOrder);
    std::vector<double> reordered = {levels[7]};
    for (int i = 0; i < 9; ++i)
        if (i != 7) reordered.push_back(levels[std::size_t(i)]);
    taperWeights(reordered, 0, 5, 4, moved);
    EXPECT_NEAR(moved[0], inOrder[7], 1e-12);
    EXPECT_NEAR(moved[8], inOrder[8], 1e-12);
    // Weights asked from a later index are the same tracks' weights.
    std::vector<double> tail;
    taperWeights(levels, 3, 5, 4, tail);
    ASSERT_EQ(tail.size(), 6u);
    for (std::size_t k = 0; k < tail.size(); ++k) EXPECT_EQ(tail[k], inOrder[k + 3]);
}

// Two tracks with near-equal keys on either side of the cap, once in each
// order: the hard cap gives one weight 1 and the other 0, and the swap moves
// a whole track's information; the taper moves the weights by about as
// little as the keys moved.
TEST(AcceptedTaper, ASwapOfNearEqualKeysAtTheCapMovesTheWeightsByLittle) {
    for (const double gap : {1e-3, 1e-5}) {
        for (const int cap : {5, 20}) {
            std::vector<double> levels = spreadLevels(cap + 4);
            const double middle = 0.5 * (levels[std::size_t(cap - 1)] + levels[std::size_t(cap)]);
            std::vector<double> before = levels, after = levels;
            before[std::size_t(cap - 1)] = middle - gap / 2;
            before[std::size_t(cap)] = middle + gap / 2;
            after[std::size_t(cap - 1)] = middle + gap / 2;
            after[std::size_t(cap)] = middle - gap / 2;
            for (const int taper : {0, 4}) {
                std::vector<double> a, b;
                taperWeights(before, 0, cap, taper, a);
                taperWeights(after, 0, cap, taper, b);
                double change = 0;
                for (std::size_t k = 0; k < a.size(); ++k) change = std::max(change, std::abs(a[k] - b[k]));
                if (taper == 0)
                    EXPECT_EQ(change, 1.0);
                else
                    EXPECT_LT(change, gap / (TAPER_RANK_BLUR * taper)) << gap << " " << cap;
            }
        }
    }
}

// Finite differences: every weight is Lipschitz in the levels with the
// constant of the logistic ranks, 1 / (4 blur) per level difference over the
// taper, wherever the levels lie (ties included).
TEST(AcceptedTaper, WeightsAreLipschitzInTheLevels) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> level(-3.0, -2.8), step(-1e-6, 1e-6);
    for (int trial = 0; trial < 200; ++trial) {
        const int cap = 3 + trial % 6, taper = 1 + trial % 5;
        std::vector<double> levels(std::size_t(cap + taper));
        for (double &l : levels) l = level(random);
        if (trial % 3 == 0) levels[1] = levels[0]; // an exact tie
        std::vector<double> moved = levels;
        for (double &l : moved) l += step(random);
        std::vector<double> a, b;
        taperWeights(levels, 0, cap, taper, a);
        taperWeights(moved, 0, cap, taper, b);
        double total = 0;
        for (std::size_t i = 0; i < levels.size(); ++i) total += std::abs(moved[i] - levels[i]);
        for (std::size_t j = 0; j < levels.size(); ++j) {
            const double own = std::abs(moved[j] - levels[j]) * double(levels.size() - 1);
            const double bound = (total + own) / (4 * TAPER_RANK_BLUR * taper);
            EXPECT_LE(std::abs(a[j] - b[j]), bound + 1e-12) << trial << " " << j;
        }
    }
}

TEST(AcceptedTaper, ALevelThatIsNotANumberWeighsNothing) {
    std::vector<double> levels = spreadLevels(6);
    levels[4] = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> weights;
    taperWeights(levels, 0, 3, 2, weights);
    for (const double w : weights) {
        EXPECT_GE(w, 0.0);
        EXPECT_LE(w, 1.0);
    }
    EXPECT_EQ(weights[4], 0.0);
    // The others keep the ramp of the five that are numbers.
    EXPECT_NEAR(weights[2], 1.0, 1e-3);
    EXPECT_NEAR(weights[3], 0.5, 1e-3);
    EXPECT_NEAR(weights[5], 0.0, 1e-3);
    EXPECT_TRUE(std::isfinite(odometry::taperLevel(-1e-300)));
}

} // namespace
