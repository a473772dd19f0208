/*
 * Checks the collection of durations by name: totals and counts, optional history, grouping into
 * iterations and the text report. Scoped timers feed it, either through a pointer or through a
 * process-wide slot, and they also keep a per-thread record of which stage is running. The slots
 * are shared by the whole process, so tests that fill them clear them again before they end. A
 * timer without a target must leave everything as it was.
 */
#include "util/timing/time_statistics.h"
#include "util/timing/timing_stage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(TimeStatistics, KeepsLastValueTotalAndCount) {
    util::TimeStatistics statistics("test", false);
    statistics.add("step", 2.0);
    statistics.add("step", 3.0);
    EXPECT_EQ(statistics.lastValue("step"), 3.0);
    EXPECT_EQ(statistics.total("step").total, 5.0);
    EXPECT_EQ(statistics.total("step").count, 2.0);
    // An unknown name gives an empty optional here, but zeros from total().
    EXPECT_FALSE(statistics.lastValue("other").has_value());
    EXPECT_EQ(statistics.total("other").count, 0.0);
}

TEST(TimeStatistics, HistoryPerValueAndPerIteration) {
    for (bool keepHistory : {true, false}) {
        util::TimeStatistics statistics("test", keepHistory);
        statistics.add("step", 1.0);
        statistics.nextIteration();
        statistics.add("step", 2.0);
        statistics.add("step", 4.0);
        // Counts the calls to nextIteration, not the iteration still open. The iteration totals
        // below do include the open one, so a single call goes with two entries: 1 and 2 + 4 = 6.
        EXPECT_EQ(statistics.iterationCount(), 1.0);
        EXPECT_EQ(statistics.total("step").total, 7.0);
        if (keepHistory) {
            EXPECT_EQ(statistics.history("step"), (std::vector<double>{1, 2, 4}));
            EXPECT_EQ(statistics.iterationTotals("step"), (std::vector<double>{1, 6}));
        } else {
            // Without history both lists stay empty, while the total above is still kept.
            EXPECT_TRUE(statistics.history("step").empty());
            EXPECT_TRUE(statistics.iterationTotals("step").empty());
        }
    }
}

TEST(TimeStatistics, LaterNamesAlignAtTheEnd) {
    util::TimeStatistics statistics("test", true);
    statistics.add("old", 1.0);
    statistics.nextIteration();
    statistics.nextIteration();
    statistics.add("new", 5.0);
    // "old" has been known since the first iteration, so the two steps after it give it zeros.
    // "new" first appears in the third and gets no leading zeros. Lists of different length
    // therefore line up at their ends: the last entry of each belongs to the same iteration.
    EXPECT_EQ(statistics.iterationTotals("old"), (std::vector<double>{1, 0, 0}));
    EXPECT_EQ(statistics.iterationTotals("new"), (std::vector<double>{5}));
    statistics.nextIteration();
    EXPECT_EQ(statistics.iterationTotals("new"), (std::vector<double>{5, 0}));
}

TEST(TimeStatistics, IterationOnFreshInstanceOnlyCounts) {
    util::TimeStatistics statistics("test", true);
    statistics.nextIteration();
    statistics.nextIteration();
    // No name exists yet, so there is no list to extend, and only the counter moves.
    EXPECT_EQ(statistics.iterationCount(), 2.0);
    EXPECT_TRUE(statistics.names().empty());
}

TEST(TimeStatistics, SeveralThreadsFeedOneInstance) {
    util::TimeStatistics statistics("test", true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&statistics] {
            for (int i = 0; i < 1000; ++i) statistics.add("shared", 1.0);
        });
    }
    for (std::thread &thread : threads) thread.join();
    // 4 threads times 1000 additions of 1.0. Sums of whole numbers this small are exact in a
    // double, so the order of the threads cannot change the result, and a lost update would show
    // as a smaller number.
    EXPECT_EQ(statistics.total("shared").count, 4000.0);
    EXPECT_EQ(statistics.history("shared").size(), 4000u);
    EXPECT_EQ(statistics.iterationTotals("shared"), std::vector<double>{4000.0});
}

TEST(TimeStatistics, ReportListsNamesWithQuantiles) {
    util::TimeStatistics statistics("VIO total", true);
    for (int i = 1; i <= 5; ++i) statistics.add("b", i);
    statistics.add("a", 0.5);
    // Names come out sorted, although "b" was added first. A single value fills all its quantiles.
    EXPECT_EQ(statistics.report(), "VIO total\n"
                                   "  a: count 1, total 0.5, mean 0.5, quantiles 0.5 0.5 0.5 0.5 0.5 0.5 0.5\n"
                                   "  b: count 5, total 15, mean 3, quantiles 1 2 3 4 5 5 5\n");
    util::TimeStatistics plain("Replay", false);
    plain.add("x", 2.0);
    // Quantiles need the stored values, so without history the line ends at the mean.
    EXPECT_EQ(plain.report(), "Replay\n  x: count 1, total 2, mean 2\n");
}

TEST(TimeStatistics, ScopedTimingAddsOneNonNegativeDuration) {
    util::TimeStatistics statistics("test", true);
    { util::ScopedTiming timing(&statistics, "SyncSlam::step"); }
    // The duration is added when the timer's scope closes, which has happened by now.
    ASSERT_EQ(statistics.history("SyncSlam::step").size(), 1u);
    EXPECT_GE(statistics.history("SyncSlam::step")[0], 0.0);
    { util::ScopedTiming nothing(nullptr, "ignored"); }
}

TEST(TimeStatistics, ScopedTimingIntoASlotOnlyWhenItExists) {
    { util::ScopedTiming nothing(util::TimingSlot::VIO_FUNCTIONS, "tracking"); }
    util::createTimeStatistics(false);
    { util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "tracking"); }
    { util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "tracking"); }
    const util::TimeStatistics *functions = util::timeStatistics(util::TimingSlot::VIO_FUNCTIONS);
    // The count is 2, not 3: the first timer ran before the slot had an instance and recorded
    // nothing.
    EXPECT_EQ(functions->total("tracking").count, 2.0);
    EXPECT_GE(functions->total("tracking").total, 0.0);
    EXPECT_TRUE(util::timeStatistics(util::TimingSlot::SLAM)->names().empty()) << "only its own slot";
    // Leaves the slots empty again, as the test of the process-wide slots expects to find them.
    util::clearTimeStatistics();
}

TEST(TimeStatistics, TheCurrentStageIsTheInnermostTimedOneOfTheThread) {
    util::TimeStatistics statistics("test", false);
    EXPECT_EQ(util::currentTimingStage(), nullptr);
    {
        util::ScopedTiming outer(&statistics, "tracking");
        EXPECT_STREQ(util::currentTimingStage(), "tracking");
        {
            util::ScopedTiming inner(&statistics, "pyramids");
            // Timing switched off names no stage and hides none.
            util::ScopedTiming untimed(nullptr, "ignored");
            // The untimed scope is still open here, so this reads the name beneath it. It also
            // closes before "pyramids" does and must not remove that name.
            EXPECT_STREQ(util::currentTimingStage(), "pyramids");
            // Starts as a non-null string, so the null checked below can only have been written by
            // the new thread, which has no stage of its own.
            const char *other = "";
            std::thread([&other] { other = util::currentTimingStage(); }).join();
            EXPECT_EQ(other, nullptr);
        }
        EXPECT_STREQ(util::currentTimingStage(), "tracking");
    }
    EXPECT_EQ(util::currentTimingStage(), nullptr);
}

TEST(TimeStatistics, StagesNestedDeeperThanTheStackUnwindToTheRightName) {
    util::TimeStatistics statistics("test", false);
    std::vector<std::unique_ptr<util::ScopedTiming>> stages;
    stages.push_back(std::make_unique<util::ScopedTiming>(&statistics, "outer"));
    // With "outer" this makes 41 open stages. Levels that no longer fit must still be counted, or
    // closing them would remove names that belong to stages further out.
    for (int i = 0; i < 40; ++i) stages.push_back(std::make_unique<util::ScopedTiming>(&statistics, "deep"));
    while (stages.size() > 1) stages.pop_back();
    // The loop closed the stages one by one from the innermost, the order in which nested scopes
    // end; clearing the vector at once would not promise that order.
    EXPECT_STREQ(util::currentTimingStage(), "outer");
    stages.clear();
    EXPECT_EQ(util::currentTimingStage(), nullptr);
}

TEST(TimeStatistics, ProcessWideSlots) {
    const std::vector<std::string> expectedNames = {
        "VIO functions", "VIO total", "Extra (overlapping)", "SLAM", "Reconstruction", "Auto exposure", "VPS"};
    // Stops the test on a mismatch, since the loop below indexes the names by slot number.
    ASSERT_EQ(int(expectedNames.size()), util::TIMING_SLOT_COUNT);
    for (int i = 0; i < util::TIMING_SLOT_COUNT; ++i) {
        auto slot = static_cast<util::TimingSlot>(i);
        EXPECT_EQ(util::timingSlotName(slot), expectedNames[i]);
        EXPECT_EQ(util::timeStatistics(slot), nullptr) << "empty by default";
    }
    util::createTimeStatistics(true);
    util::TimeStatistics *slam = util::timeStatistics(util::TimingSlot::SLAM);
    ASSERT_NE(slam, nullptr);
    EXPECT_EQ(slam->name(), "SLAM");
    EXPECT_TRUE(slam->keepsHistory());
    // Gives the old instance a name, so that the empty list found later proves it was replaced and
    // not merely switched over.
    slam->add("SyncSlam::step", 0.1);
    // Created again: fresh instances replace the old ones.
    util::createTimeStatistics(false);
    // Fetched again, since the earlier pointer refers to an instance that has been replaced.
    util::TimeStatistics *again = util::timeStatistics(util::TimingSlot::SLAM);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(again->keepsHistory());
    EXPECT_TRUE(again->names().empty());
    util::clearTimeStatistics();
    for (int i = 0; i < util::TIMING_SLOT_COUNT; ++i) {
        EXPECT_EQ(util::timeStatistics(static_cast<util::TimingSlot>(i)), nullptr);
    }
}

} // namespace
