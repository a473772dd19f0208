/*
 * Pins the contents of the lookup tables and how they fail. Quantiles are compared with reference
 * numbers and closed forms, names and layouts with literal entries, and a bad index or key must
 * throw std::out_of_range with an exact message. The iso-surface tables are filled by the callback
 * of the first caller, once per process, so the concurrent test has to make the first call to
 * util::isoSurfaceTables: after an earlier call its own callback would not run and its counter
 * would stay at 0.
 */
#include "odometry/filter/constant_tables.h"
#include "util/base/checked_access.h"
#include "util/tables/chi_squared.h"
#include "util/tables/iso_surface_tables.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(ChiSquaredTable, ReferenceRowsAndBounds) {
    // The index is the number of degrees of freedom, so 200 degrees need 201 entries, and 201 is
    // the first index refused below.
    ASSERT_EQ(util::chiSquared95Quantiles.size(), 201u);
    EXPECT_EQ(util::chiSquared95Quantiles[0], 0.0);
    EXPECT_EQ(util::chiSquared95Quantile(1), 3.841458820694124);
    EXPECT_EQ(util::chiSquared95Quantile(200), 233.9942688923248);
    // Compares addresses, not contents: a second copy of the table would fail here even with equal
    // values.
    EXPECT_EQ(&util::chiSquared95, &util::chiSquared95Quantiles);
    EXPECT_EQ(messageOf<std::out_of_range>([] { util::chiSquared95Quantile(201); }), "invalid vector subscript");
    EXPECT_EQ(messageOf<std::out_of_range>([] { util::at(util::chiSquared95, 201); }), "invalid vector subscript");
}

TEST(ChiSquaredTable, MatchesClosedFormsAndGrows) {
    // Two degrees of freedom: the quantile is −2 ln 0.05.
    EXPECT_NEAR(util::chiSquared95[2], -2 * std::log(0.05), 1e-14 * 6);
    // One degree: the square of the two-sided normal quantile 1.959963984540054.
    EXPECT_NEAR(util::chiSquared95[1], 1.959963984540054 * 1.959963984540054, 1e-14 * 4);
    for (std::size_t k = 1; k <= 200; ++k) {
        EXPECT_GT(util::chiSquared95[k], util::chiSquared95[k - 1]) << k;
        // The mean is k and the 0.95 quantile lies a little under k + 2·√(2k) + 2.
        EXPECT_GT(util::chiSquared95[k], double(k));
        // For k = 1 the bound is 1 + 2.83 + 2 = 5.83 against 3.84; for k = 200 it is 242 against
        // 233.99.
        EXPECT_LT(util::chiSquared95[k], k + 2 * std::sqrt(2.0 * k) + 2) << k;
    }
}

TEST(EkfVariableNames, AllBlocks) {
    const char *expected[] = {"POS", "VEL", "ORI", "BGA", "BAA", "BMA", "BAT", "SFT", "CAM"};
    ASSERT_EQ(odometry::ekfVariableNames.size(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(util::at(odometry::ekfVariableNames, i), expected[i]);
    EXPECT_EQ(messageOf<std::out_of_range>([] { util::at(odometry::ekfVariableNames, 9); }),
              "invalid unordered_map<K, T> key");
}

TEST(FreakBinaryLayouts, KnownAndUnknownLayouts) {
    EXPECT_EQ(util::at(odometry::freakBinaryLayouts, std::string("64Bfffffii")), 0);
    EXPECT_EQ(util::at(odometry::freakBinaryLayouts, std::string("64BfffBB")), 1);
    // This string is the first known layout without its final "ii", so a lookup by prefix would
    // wrongly succeed.
    EXPECT_EQ(messageOf<std::out_of_range>([] { util::at(odometry::freakBinaryLayouts, std::string("64Bfffff")); }),
              "invalid map<K, T> key");
}

TEST(IsoSurfaceTables, FilledExactlyOnceUnderConcurrentFirstUse) {
    std::atomic<int> fills{0};
    const auto fill = [&fills](util::IsoSurfaceTables &tables) {
        ++fills;
        // Slow enough that the other threads arrive while it runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tables.squareCases[1].count = 1;
        tables.squareCases[1].segments[0] = {3, 0};
        tables.configurations.resize(656);
    };
    std::vector<std::thread> threads;
    // Sized before the threads start: each thread writes only its own element, so no lock is
    // needed.
    std::vector<const util::IsoSurfaceTables *> seen(8);
    std::vector<int> counts(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const util::IsoSurfaceTables &tables = util::isoSurfaceTables(fill);
            seen[i] = &tables;
            counts[i] = tables.squareCases[1].count;
        });
    }
    // The results may be read only after the joins, which order every thread's writes before the
    // checks.
    for (auto &t : threads) t.join();
    EXPECT_EQ(fills.load(), 1);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(counts[i], 1) << "a caller returned before the tables were filled";
    }
    EXPECT_EQ(seen[0]->configurations.size(), 656u);
    EXPECT_EQ(seen[0]->squareCases[0].count, 0);
    // Later callers get the same tables without a second fill.
    util::isoSurfaceTables([&fills](util::IsoSurfaceTables &) { ++fills; });
    EXPECT_EQ(fills.load(), 1);
}

} // namespace
