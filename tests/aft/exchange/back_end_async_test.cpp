// The VIO side's handle over the worker-thread channel: what the VIO thread
// sees of answers computed beside it, and that a failed SLAM step never
// leaves it waiting.

#include "back_end_doubles.h"

#include <gtest/gtest.h>

namespace {

using namespace backEndTest;
using Ids = std::vector<int>;

// Shares the message's newest key frame back, moved up by 1 m.
void shareNewest(const aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
    const slam::KeyFrame &newest = *message.map->keyFramesReversed().begin();
    response.sharedVariables = {{slam::VariableId::KEY_FRAME, newest.id}};
    slam::KeyFrame &answer = response.mapForFill().addKeyFrame(newest.id);
    answer.pose = translation(0, 0, 1) * newest.pose;
}

odometry::Parameters asyncParameters(bool pipelined) {
    odometry::Parameters parameters = handleParameters(pipelined);
    parameters.slam.asyncSlam = true;
    return parameters;
}

TEST(BackEndAsync, WithoutPipeliningEachExchangeWaitsForItsAnswerUntilAStepFails) {
    StepScript script;
    script.answer = [&script](const aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
        shareNewest(message, response);
        response.failed = script.messages.size() == 3;
    };
    auto backEnd = handleOver(script, asyncParameters(false));
    Window window;
    bool failed = false;
    for (int id = 1; id <= 2; ++id) {
        window.add(id, {id});
        EXPECT_TRUE(window.send(*backEnd));
        EXPECT_TRUE(backEnd->fetchResponses(*window.map, true, failed));
        EXPECT_FALSE(failed);
        // Every correction stays held while the window has its key frame.
        EXPECT_EQ(idsOf(backEnd->updatedKeyFrames()), range(1, id));
        EXPECT_EQ(window.map->keyFrame(id, false).pose.translation(), Eigen::Vector3d(id, 0, 1));
    }
    window.add(3, {3});
    window.send(*backEnd);
    EXPECT_FALSE(backEnd->fetchResponses(*window.map, true, failed));
    EXPECT_TRUE(failed);
    EXPECT_EQ(window.map->keyFrame(3, false).pose.translation(), Eigen::Vector3d(3, 0, 0));
    // The worker has stopped: later messages are dropped, and a waiting
    // fetch returns instead of waiting for an answer that never comes.
    window.add(4, {4});
    EXPECT_TRUE(window.send(*backEnd));
    EXPECT_FALSE(backEnd->fetchResponses(*window.map, true, failed));
    EXPECT_FALSE(failed);
    EXPECT_EQ(script.sent().size(), 3u);
}

TEST(BackEndAsync, PipelinedExchangesWithAMovingWindowApplyOnlyWhatTheWindowHolds) {
    StepScript script;
    script.answer = shareNewest;
    auto backEnd = handleOver(script, asyncParameters(true));
    Window window;
    int applied = 0;
    for (int id = 1; id <= 150; ++id) {
        window.add(id, {id, id + 1});
        // The window keeps six key frames, so answers may name dropped ones.
        if (window.map->keyFrameCount() > 6) window.map->removeKeyFrame(window.map->keyFrames().begin()->id, false);
        bool failed = false;
        if (backEnd->fetchResponses(*window.map, false, failed)) {
            ++applied;
            for (const slam::VariableId &variable : backEnd->updatedKeyFrames()) {
                EXPECT_NE(window.map->findKeyFrame(variable.id, false), nullptr);
            }
        }
        EXPECT_FALSE(failed);
        EXPECT_TRUE(window.send(*backEnd));
    }
    backEnd.reset();
    EXPECT_TRUE(script.destroyed);
    EXPECT_GT(applied, 0);
    // Each message starts at the previous one's newest key frame. Closing
    // the channel drops what still waited in its two slots.
    const std::vector<SentMessage> sent = script.sent();
    ASSERT_GE(sent.size(), 148u);
    ASSERT_LE(sent.size(), 150u);
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].keyFrames, (Ids{int(i), int(i) + 1}));
    }
}

} // namespace
