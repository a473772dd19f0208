// What the VIO side's handle sends SLAM: the warm-up, the slice of the window
// SLAM has not seen, the marker and absolute-pose priors and the key frames
// it shares.

#include "back_end_doubles.h"

#include "support/exception_message.h"
#include "support/recording_debug_publisher.h"
#include "tracker/frame/frame_set.h"

#include <gtest/gtest.h>

namespace {

using namespace backEndTest;
using Ids = std::vector<int>;

TEST(BackEndMessages, TheWarmUpSendsNothingAndTheFirstMessageStartsAtItsNewestKeyFrame) {
    for (int warmUp : {0, 1, 2, 3}) {
        SCOPED_TRACE(warmUp);
        StepScript script;
        // Not pipelined and synchronous: a poll that reached the channel
        // before anything was sent would fail ("x:56").
        auto backEnd = handleOver(script, handleParameters(false, warmUp));
        Window window;
        bool failed = true;
        EXPECT_FALSE(backEnd->fetchResponses(*window.map, true, failed));
        EXPECT_FALSE(failed);

        // A call without key frames is no part of the warm-up.
        EXPECT_FALSE(window.send(*backEnd));
        for (int call = 1; call <= warmUp; ++call) {
            window.add(call, {call});
            // Held back, but handled: the window tracks without waiting for
            // SLAM (a long warm-up would otherwise outlast the odometry's
            // initialisation timeout, and the window would never track).
            EXPECT_TRUE(window.send(*backEnd));
            EXPECT_TRUE(script.sent().empty());
            EXPECT_FALSE(backEnd->fetchResponses(*window.map, true, failed));
        }
        window.add(warmUp + 1, {warmUp + 1});
        EXPECT_TRUE(window.send(*backEnd));
        ASSERT_EQ(script.sent().size(), 1u);
        // The older warm-up key frames never reach SLAM.
        const Ids expected = warmUp == 0 ? Ids{1} : Ids{warmUp, warmUp + 1};
        EXPECT_EQ(script.sent()[0].keyFrames, expected);
        EXPECT_EQ(script.sent()[0].mapPoints, Ids{warmUp + 1});
        EXPECT_TRUE(backEnd->fetchResponses(*window.map, true, failed));
        EXPECT_TRUE(window.send(*backEnd));
        EXPECT_EQ(script.sent().size(), 2u);
    }
}

TEST(BackEndMessages, ALaterMessageRepeatsTheLastNewestKeyFrameWithoutItsPoints) {
    StepScript script;
    auto backEnd = handleOver(script, handleParameters());
    Window window;
    window.add(1, {10, 11});
    window.add(2, {11, 12});
    window.add(3, {12, 13, 14});
    EXPECT_TRUE(window.send(*backEnd));
    // Key frame 4 sees one of 3's points again; 5 only new ones.
    window.add(4, {13, 15});
    window.add(5, {15, 16});
    EXPECT_TRUE(window.send(*backEnd));
    // Nothing new: the newest key frame and the cameras go again.
    EXPECT_TRUE(window.send(*backEnd));

    const std::vector<SentMessage> sent = script.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].keyFrames, (Ids{1, 2, 3}));
    EXPECT_EQ(sent[0].mapPoints, (Ids{10, 11, 12, 13, 14}));
    EXPECT_EQ(sent[1].cameras, (Ids{0, 1}));
    EXPECT_EQ(sent[1].keyFrames, (Ids{3, 4, 5}));
    EXPECT_EQ(sent[1].mapPoints, (Ids{13, 15, 16}));
    // The repeated key frame keeps its view of the points the newer ones see.
    EXPECT_EQ(sent[1].observations.at(3), Ids{13});
    EXPECT_EQ(sent[2].cameras, (Ids{0, 1}));
    EXPECT_EQ(sent[2].keyFrames, Ids{5});
    EXPECT_TRUE(sent[2].mapPoints.empty());
    for (const SentMessage &message : sent) EXPECT_EQ(message.shared, Ids{message.keyFrames.back()});
}

TEST(BackEndMessages, OnlyTheFirstMessageMarksItsOldestKeyFrameAndNeverWithoutInertialData) {
    struct Case {
        const char *name;
        bool visualOnly;
        bool alreadyMarked;
        Ids firstKinds; // of key frame 1 in the first message
    };
    const Case cases[] = {
        {"inertial", false, false, {4}},
        {"inertial, marked already", false, true, {4}},
        {"visual only", true, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StepScript script;
        odometry::Parameters parameters = handleParameters();
        parameters.slam.slamWithoutImu = c.visualOnly;
        auto backEnd = handleOver(script, parameters);
        Window window;
        window.add(1, {1});
        window.add(2, {2});
        if (c.alreadyMarked) window.map->addKeyFramePrior(1).kind = 4;
        window.send(*backEnd);
        window.add(3, {3});
        window.send(*backEnd);

        std::vector<SentMessage> sent = script.sent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].priorKinds[1], c.firstKinds);
        EXPECT_EQ(sent[0].priorKinds.count(2), 0u);
        EXPECT_TRUE(sent[1].priorKinds.empty());
        // The window's own key frames are left as they were.
        EXPECT_EQ(window.map->keyFramePriors(1).size(), c.alreadyMarked ? 1u : 0u);
    }
}

TEST(BackEndMessages, WithScheduledSlamAdjustmentsAMessageCarriesTheWindowsEstimatesOfKeyFramesSentBefore) {
    // SLAM copies a key frame when it is first sent; when it adjusts its map
    // on every exchange it needs the window's newer estimates of the older
    // ones as well. Key frames of the warm-up never reached SLAM.
    for (const bool scheduled : {false, true}) {
        SCOPED_TRACE(scheduled ? "scheduled adjustments" : "defaults");
        StepScript script;
        odometry::Parameters parameters = handleParameters(true, 2);
        parameters.slam.useLocalBa = scheduled;
        auto backEnd = handleOver(script, parameters);
        Window window;
        for (int id = 1; id <= 3; ++id) {
            window.add(id, {10 * id});
            EXPECT_TRUE(window.send(*backEnd));
            EXPECT_EQ(script.sent().size(), id == 3 ? 1u : 0u);
        }
        window.add(4, {40});
        window.add(5, {50});
        // The window improves its estimates of key frames sent before.
        window.map->keyFrame(2, false).pose = translation(2, 0.5, 0);
        window.map->speedAndBias(2).velocity = Eigen::Vector3d(2, 0.5, 0);
        window.map->keyFrame(3, false).pose = translation(3, 0.25, 0);
        EXPECT_TRUE(window.send(*backEnd));
        // The window drops key frame 2.
        window.map->removeKeyFrame(2, false);
        window.map->setPreviousKeyFrame(3, 1);
        window.add(6, {60});
        EXPECT_TRUE(window.send(*backEnd));

        const std::vector<SentMessage> sent = script.sent();
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0].keyFrames, (Ids{2, 3}));
        EXPECT_EQ(sent[1].keyFrames, (Ids{3, 4, 5}));
        EXPECT_EQ(sent[2].keyFrames, (Ids{5, 6}));
        // The re-sent key frame carries the window's estimate in the map.
        EXPECT_EQ(sent[1].positions.at(3), Eigen::Vector3d(3, 0.25, 0));
        const std::vector<Ids> expectedOlder = scheduled ? std::vector<Ids>{{}, {2}, {3, 4}}
                                                         : std::vector<Ids>{{}, {}, {}};
        for (std::size_t k = 0; k < sent.size(); ++k) EXPECT_EQ(sent[k].olderIds(), expectedOlder[k]) << k;
        if (!scheduled) continue;
        EXPECT_EQ(sent[1].older.at(2).pose.translation(), Eigen::Vector3d(2, 0.5, 0));
        ASSERT_TRUE(sent[1].older.at(2).hasSpeedAndBias);
        EXPECT_EQ(sent[1].older.at(2).speedAndBias.velocity, Eigen::Vector3d(2, 0.5, 0));
        EXPECT_EQ(sent[2].older.at(3).pose.translation(), Eigen::Vector3d(3, 0.25, 0));
        EXPECT_EQ(sent[2].older.at(4).pose.translation(), Eigen::Vector3d(4, 0, 0));
    }
}

TEST(BackEndMessages, PendingAbsolutePosesGoWithTheirKeyFramesAndTheRestAreDropped) {
    StepScript script;
    auto backEnd = handleOver(script, handleParameters());
    Window window;
    window.add(1, {1});
    window.add(2, {2});
    window.send(*backEnd);
    window.add(3, {3});
    window.add(4, {4});
    const auto sample = [](double x) {
        slam::AbsolutePoseSample absolute;
        absolute.position = Eigen::Vector3d(x, 5, 6);
        absolute.positionCovariance = Eigen::Matrix3d::Identity();
        return absolute;
    };
    // Key frame 1 is no longer sent and 9 does not exist.
    window.samples = {{1, sample(1)}, {3, sample(3)}, {4, sample(4)}, {9, sample(9)}};
    window.send(*backEnd);
    EXPECT_TRUE(window.samples.empty());
    window.add(5, {5});
    window.send(*backEnd);

    const std::vector<SentMessage> sent = script.sent();
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_EQ(sent[1].keyFrames, (Ids{2, 3, 4}));
    EXPECT_EQ(sent[1].absolutePositions.size(), 2u);
    EXPECT_EQ(sent[1].absolutePositions.at(3), Eigen::Vector3d(3, 5, 6));
    EXPECT_EQ(sent[1].absolutePositions.at(4), Eigen::Vector3d(4, 5, 6));
    EXPECT_TRUE(sent[2].absolutePositions.empty());
    EXPECT_TRUE(window.map->keyFramePriors(3).empty());
}

TEST(BackEndMessages, TheMessageCarriesTheFrameSetOfTheWindowsNewestKeyFrame) {
    StepScript script;
    auto backEnd = handleOver(script, handleParameters());
    Window window;
    window.frameSet = std::make_shared<tracker::FrameSet>();
    window.add(1, {1});
    window.send(*backEnd);
    ASSERT_EQ(script.sent().size(), 1u);
    EXPECT_EQ(script.sent()[0].frameSet, window.frameSet.get());
}

// SLAM shares key frames 1..12 back; the window's newest key frame 20 sees
// points 1000..1019, and key frame k (1..12) sees `covisible[k]` of them.
std::vector<SentMessage> denseExchange(const odometry::Parameters &parameters, const std::map<int, int> &covisible) {
    StepScript script;
    script.answer = [](const aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
        if (message.map->findKeyFrame(20, false)) return;
        for (int id = 1; id <= 12; ++id) response.sharedVariables.push_back({slam::VariableId::KEY_FRAME, id});
        response.hasMarginalPrior = true;
        response.marginalPrior.form = 1;
        response.mapForFill();
    };
    auto backEnd = handleOver(script, parameters);
    Window window;
    for (int id = 1; id <= 12; ++id) {
        const auto it = covisible.find(id);
        std::vector<int> points = range(100 * id, 100 * id + 2);
        if (it != covisible.end()) {
            const std::vector<int> seen = range(1000, 1000 + it->second - 1);
            points.insert(points.end(), seen.begin(), seen.end());
        }
        window.add(id, points);
    }
    window.send(*backEnd);
    bool failed = false;
    EXPECT_TRUE(backEnd->fetchResponses(*window.map, false, failed));
    window.add(20, range(1000, 1019));
    window.send(*backEnd);
    return script.sent();
}

TEST(BackEndMessages, DensePriorSharesOlderKeyFramesThatSeeMoreThanTheThresholdOfTheNewestsPoints) {
    odometry::Parameters parameters = handleParameters();
    parameters.slam.fullMarginalization = true;
    // 10 common points are not enough, 11 are.
    const std::map<int, int> covisible = {{2, 11}, {5, 10}, {7, 11}, {8, 20}, {11, 9}, {12, 11}};
    const std::vector<SentMessage> sent = denseExchange(parameters, covisible);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].shared, Ids{12});
    EXPECT_EQ(sent[1].shared, (Ids{2, 7, 8, 12, 20}));

    // Outside dense-prior mode only the newest key frame is shared.
    parameters.slam.fullMarginalization = false;
    EXPECT_EQ(denseExchange(parameters, covisible)[1].shared, Ids{20});
}

TEST(BackEndMessages, DensePriorSharesAtMostTheWindowLessTheExchangeIntervalLessOne) {
    struct Case {
        std::int32_t windowSize;
        std::uint32_t exchangeInterval;
        Ids shared;
    };
    // Every older key frame is co-visible; the newest candidates win.
    const Case cases[] = {
        {20, 8, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 20}},
        {14, 8, {9, 10, 11, 12, 20}},
        {9, 8, {20}},
        {5, 8, {20}},
    };
    std::map<int, int> covisible;
    for (int id = 1; id <= 12; ++id) covisible[id] = 15;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.windowSize);
        odometry::Parameters parameters = handleParameters();
        parameters.slam.fullMarginalization = true;
        parameters.core.cameraTrailLength = c.windowSize;
        parameters.slam.slamExchangeInterval = c.exchangeInterval;
        EXPECT_EQ(denseExchange(parameters, covisible)[1].shared, c.shared);
    }
}

TEST(BackEndBuild, TheStepIsBuiltWithTheCallersParametersAndPublisher) {
    odometry::Parameters parameters = handleParameters();
    parameters.slam.slamExchangeInterval = 5;
    StepScript script;
    std::uint32_t seenInterval = 0;
    slam::DebugPublisher *seenPublisher = nullptr;
    test::RecordingDebugPublisher recorder;
    slam::DebugPublisher *publisher = &recorder;
    const aft::SlamBackEnd::Builder builder =
        aft::backEndBuilder([&](const odometry::Parameters &given, slam::DebugPublisher *debugPublisher) {
            seenInterval = given.slam.slamExchangeInterval;
            seenPublisher = debugPublisher;
            return std::make_unique<ScriptedStep>(script);
        });
    auto backEnd = builder(parameters, publisher);
    EXPECT_EQ(seenInterval, 5u);
    EXPECT_EQ(seenPublisher, publisher);
    backEnd.reset();
    EXPECT_TRUE(script.destroyed);

    EXPECT_EQ(errorOf([&] { aft::buildBackEnd(parameters, nullptr, nullptr); }),
              "Orvanta error: The sliding-window SLAM step is not available in this build.");
}

} // namespace
