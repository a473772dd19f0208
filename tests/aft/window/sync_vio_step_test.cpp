// The VIO side's steps: when a frame step runs, when it exchanges with SLAM,
// when it adjusts, what result it hands back, and how a failing part ends
// a step.

#include "sync_vio_front.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using window_doubles::Front;

std::vector<int> stepsFrom(int first, int every, int last) {
    std::vector<int> steps;
    for (int step = first; step <= last; step += every) steps.push_back(step);
    return steps;
}

TEST(SyncVioStep, OnlyAKeyFrameBegunByTheLatestSampleIsStepped) {
    Front front;
    front.build();
    // Nothing pending yet.
    EXPECT_FALSE(front.processFrame());

    EXPECT_TRUE(front.addSample(true));
    // A sample without a frame set clears the pending key frame.
    EXPECT_FALSE(front.addSample(false));
    EXPECT_FALSE(front.processFrame());
    EXPECT_EQ(front.calls.completedKeyFrames, 0);
    EXPECT_TRUE(front.calls.cullSteps.empty());
    EXPECT_TRUE(front.optimizers.bundleAdjuster.runs.empty());
    EXPECT_TRUE(front.calls.conversions.empty());

    // Even when the creator began a key frame for it.
    front.calls.beginWithoutFrame = true;
    EXPECT_TRUE(front.addSample(true));
    EXPECT_TRUE(front.addSample(false));
    EXPECT_FALSE(front.processFrame());
    EXPECT_EQ(front.calls.completedKeyFrames, 0);
    front.calls.beginWithoutFrame = false;

    // A key frame the creator refuses is not stepped either.
    front.calls.refuseKeyFrames = true;
    EXPECT_FALSE(front.addSample(true));
    EXPECT_FALSE(front.processFrame());
    EXPECT_EQ(front.calls.completedKeyFrames, 0);

    front.calls.refuseKeyFrames = false;
    EXPECT_TRUE(front.frameStep());
    EXPECT_EQ(front.calls.completedKeyFrames, 1);
    ASSERT_NE(front.result.newest, nullptr);
    // The key frame is completed once: a second frame step for the same
    // sample does nothing, and leaves no result of the step before.
    EXPECT_FALSE(front.processFrame());
    EXPECT_EQ(front.calls.completedKeyFrames, 1);
    ASSERT_EQ(front.calls.conversions.size(), 1u);
    EXPECT_EQ(front.result.map, nullptr);
    EXPECT_EQ(front.result.newest, nullptr);
    EXPECT_FALSE(front.result.tracking);
    EXPECT_FALSE(front.result.failed);
}

TEST(SyncVioStep, ExchangesWithSlamOnEveryNthStepOnly) {
    struct Case {
        unsigned interval;
        std::vector<int> exchangeSteps;
    };
    const std::vector<Case> cases = {
        {8, {8, 16, 24}},
        {5, {5, 10, 15, 20}},
        {1, stepsFrom(1, 1, 24)},
    };
    for (const Case &c : cases) {
        Front front;
        front.parameters.slam.useSlam = true;
        front.parameters.slam.slamExchangeInterval = c.interval;
        front.build();
        for (int i = 0; i < 24; ++i) ASSERT_TRUE(front.frameStep());

        // Answers are collected on every step, waited for on exchange steps.
        EXPECT_EQ(front.calls.fetchSteps, stepsFrom(1, 1, 24)) << c.interval;
        std::vector<int> waitSteps;
        for (std::size_t i = 0; i < front.calls.fetchWaits.size(); ++i) {
            if (front.calls.fetchWaits[i]) waitSteps.push_back(front.calls.fetchSteps[i]);
        }
        EXPECT_EQ(waitSteps, c.exchangeSteps) << c.interval;
        EXPECT_EQ(front.calls.sendSteps, c.exchangeSteps) << c.interval;
        // No answer was applied, so the culling was never rebuilt.
        EXPECT_TRUE(front.calls.resetSteps.empty());
    }
}

TEST(SyncVioStep, AnAppliedAnswerRebuildsTheCullingBeforeItCulls) {
    Front front;
    front.parameters.slam.useSlam = true;
    front.build();
    front.frameStep();
    front.calls.fetchApplies = true;
    front.frameStep();
    EXPECT_EQ(front.calls.resetSteps, std::vector<int>{2});
    EXPECT_EQ(front.calls.cullSteps, (std::vector<int>{1, 2}));
}

TEST(SyncVioStep, AdjustsOnTheFirstStepAndThenEveryIntervalSteps) {
    struct Case {
        unsigned interval;
        std::vector<int> adjustedSteps;
    };
    const std::vector<Case> cases = {
        {3, {1, 4, 7, 10}},
        {1, stepsFrom(1, 1, 10)},
        // 0 adjusts on every step too.
        {0, stepsFrom(1, 1, 10)},
        {20, {1}},
    };
    for (const Case &c : cases) {
        Front front;
        front.parameters.core.vioBaInterval = c.interval;
        front.build();
        std::vector<int> adjustedSteps;
        for (int step = 1; step <= 10; ++step) {
            const std::size_t before = front.optimizers.bundleAdjuster.runs.size();
            ASSERT_TRUE(front.frameStep());
            if (front.optimizers.bundleAdjuster.runs.size() > before) adjustedSteps.push_back(step);
        }
        EXPECT_EQ(adjustedSteps, c.adjustedSteps) << c.interval;
        for (const std::string &run : front.optimizers.bundleAdjuster.runs) EXPECT_EQ(run, "vio");
    }
}

TEST(SyncVioStep, TheAdjustmentHoldsTheKeyFramesSlamUpdatedThatTheWindowHas) {
    Front front;
    front.parameters.slam.useSlam = true;
    front.build();
    front.frameStep();
    front.frameStep();
    // Key frame 7 has left the window (or never was in it); a camera is no
    // key frame.
    front.calls.updated = {{slam::VariableId::KEY_FRAME, 2},
                           {slam::VariableId::KEY_FRAME, 7},
                           {slam::VariableId::CAMERA, 1},
                           {slam::VariableId::KEY_FRAME, 1}};
    front.frameStep();
    const auto &held = front.optimizers.bundleAdjuster.vioKeyFrames;
    ASSERT_EQ(held.size(), 3u);
    EXPECT_TRUE(held[0].empty());
    EXPECT_EQ(held[2], (std::vector<int>{2, 1}));

    // Without SLAM nothing is held.
    Front alone;
    alone.build();
    alone.frameStep();
    ASSERT_EQ(alone.optimizers.bundleAdjuster.vioKeyFrames.size(), 1u);
    EXPECT_TRUE(alone.optimizers.bundleAdjuster.vioKeyFrames[0].empty());
}

TEST(SyncVioStep, TrackingStartsWithTheFirstUsefulAdjustmentAndStays) {
    using Status = slam::BundleAdjuster::Status;
    struct StepCase {
        Status status;
        bool sendSucceeds;
        bool tracking;
    };
    struct Case {
        std::string name;
        bool slam;
        std::vector<StepCase> steps;
    };
    const Status no = slam::BundleAdjuster::NOT_OPTIMIZED;
    const Status yes = slam::BundleAdjuster::OPTIMIZED;
    const std::vector<Case> cases = {
        {"without SLAM", false, {{no, true, false}, {yes, true, true}, {no, true, true}}},
        // With SLAM (exchange every 2nd step) an adjustment counts only on a
        // step whose updates went out.
        {"with SLAM",
         true,
         {{yes, true, false},
          {yes, false, false},
          {yes, true, false},
          {no, true, false},
          {yes, true, false},
          {yes, true, true},
          {no, false, true}}},
    };
    for (const Case &c : cases) {
        Front front;
        front.parameters.slam.useSlam = c.slam;
        front.parameters.slam.slamExchangeInterval = 2;
        front.build();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            front.optimizers.bundleAdjuster.status = c.steps[i].status;
            front.calls.sendReturns = c.steps[i].sendSucceeds;
            ASSERT_TRUE(front.frameStep());
            const window_doubles::Conversion &conversion = front.calls.conversions.back();
            EXPECT_EQ(conversion.tracking, c.steps[i].tracking) << c.name << ", step " << i + 1;
            EXPECT_FALSE(conversion.failed);
            EXPECT_EQ(conversion.newestKeyFrameId, static_cast<int>(i + 1));
        }
    }
}

TEST(SyncVioStep, AFailingPartEndsTheStepWhichStillHandsBackAFailedResult) {
    struct Case {
        std::string name;
        std::function<void(Front &)> fail;
        std::vector<int> culledSteps;
        std::vector<std::string> adjustments;
    };
    const std::vector<Case> cases = {
        {"failed SLAM answer", [](Front &f) { f.calls.fetchFails = true; }, {1}, {"vio"}},
        {"failed culling", [](Front &f) { f.calls.cullFails = true; }, {1, 2}, {"vio"}},
        {"numerical failure of the adjustment",
         [](Front &f) { f.optimizers.bundleAdjuster.status = slam::BundleAdjuster::FAILED; },
         {1, 2},
         {"vio", "vio"}},
    };
    for (const Case &c : cases) {
        Front front;
        front.parameters.slam.useSlam = true;
        front.parameters.slam.slamExchangeInterval = 1;
        front.build();
        front.optimizers.bundleAdjuster.status = slam::BundleAdjuster::OPTIMIZED;
        ASSERT_TRUE(front.frameStep());

        c.fail(front);
        EXPECT_TRUE(front.frameStep()) << c.name;
        ASSERT_EQ(front.calls.conversions.size(), 2u);
        const window_doubles::Conversion &failed = front.calls.conversions.back();
        EXPECT_TRUE(failed.failed) << c.name;
        EXPECT_EQ(failed.newestKeyFrameId, 2) << c.name;
        // The rest of the step did not run: no later stage, nothing sent.
        EXPECT_EQ(front.calls.cullSteps, c.culledSteps) << c.name;
        EXPECT_EQ(front.optimizers.bundleAdjuster.runs, c.adjustments) << c.name;
        EXPECT_EQ(front.calls.sendSteps, std::vector<int>{1}) << c.name;

        // The failure belongs to that step only.
        front.calls.fetchFails = false;
        front.calls.cullFails = false;
        front.optimizers.bundleAdjuster.status = slam::BundleAdjuster::OPTIMIZED;
        EXPECT_TRUE(front.frameStep());
        EXPECT_FALSE(front.calls.conversions.back().failed) << c.name;
        EXPECT_EQ(front.calls.sendSteps, (std::vector<int>{1, 3})) << c.name;
    }
}

} // namespace
