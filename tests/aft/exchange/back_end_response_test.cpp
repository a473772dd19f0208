// How the VIO side's handle applies SLAM's responses to the window: poses,
// speed and bias, the dense prior, the map transform, anchors, and the
// responses it must not apply.

#include "back_end_doubles.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

namespace {

using namespace backEndTest;
using Ids = std::vector<int>;

constexpr int KEY_FRAME = slam::VariableId::KEY_FRAME;

// SLAM's estimate of key frame k: at (k, 10, 0), velocity (0, k, 0).
void answerKeyFrame(aft::SlamToVioResponse &response, int id) {
    slam::Map &map = response.mapForFill();
    map.addKeyFrame(id).pose = translation(id, 10, 0);
    map.addSpeedAndBias(id).velocity = Eigen::Vector3d(0, id, 0);
}

// Shares `ids` back, each with SLAM's estimate.
void share(aft::SlamToVioResponse &response, const Ids &ids) {
    for (int id : ids) {
        response.sharedVariables.push_back({KEY_FRAME, id});
        answerKeyFrame(response, id);
    }
}

Answer sharing(const Ids &ids) {
    return [ids](const aft::VioToSlamMessage &, aft::SlamToVioResponse &response) { share(response, ids); };
}

Eigen::Vector3d positionOf(const slam::Map &map, int id) { return map.keyFrame(id, false).pose.translation(); }

// Window 1..5 sent once (newest sent: 5).
struct Exchange {
    explicit Exchange(const odometry::Parameters &parameters = handleParameters()) {
        backEnd = handleOver(script, parameters);
        for (int id = 1; id <= 5; ++id) window.add(id, {id, id + 1});
    }
    // Sends and takes the answer (waiting for it when not pipelined).
    bool exchange() {
        window.send(*backEnd);
        return backEnd->fetchResponses(*window.map, true, failed);
    }

    StepScript script;
    std::unique_ptr<aft::SlamBackEnd> backEnd;
    Window window;
    bool failed = false;
};

TEST(BackEndResponses, SharedKeyFramesTakeSlamsPoseAndSpeedAndTheSharedSetIsRebuilt) {
    Exchange e;
    e.script.answer = sharing({2, 4});
    EXPECT_TRUE(e.exchange());
    EXPECT_FALSE(e.failed);
    EXPECT_EQ(positionOf(*e.window.map, 2), Eigen::Vector3d(2, 10, 0));
    EXPECT_EQ(positionOf(*e.window.map, 4), Eigen::Vector3d(4, 10, 0));
    EXPECT_EQ(positionOf(*e.window.map, 3), Eigen::Vector3d(3, 0, 0));
    EXPECT_EQ(e.window.map->speedAndBias(4).velocity, Eigen::Vector3d(0, 4, 0));
    EXPECT_EQ(e.window.map->speedAndBias(3).velocity, Eigen::Vector3d(3, 0, 0));
    EXPECT_EQ(idsOf(e.backEnd->updatedKeyFrames()), (Ids{2, 4}));
    EXPECT_EQ(sortedIdsOf(e.backEnd->sharedVariables()), (Ids{2, 4, 5}));

    // The next answer replaces what was shared before; the corrections stay
    // held.
    e.window.add(6, {7});
    e.script.answer = sharing({3});
    EXPECT_TRUE(e.exchange());
    EXPECT_EQ(idsOf(e.backEnd->updatedKeyFrames()), (Ids{2, 3, 4}));
    EXPECT_EQ(sortedIdsOf(e.backEnd->sharedVariables()), (Ids{3, 6}));
}

TEST(BackEndResponses, ADensePriorReplacesTheWindowsOverTheSharedKeyFrames) {
    Exchange e;
    e.script.answer = [](const aft::VioToSlamMessage &, aft::SlamToVioResponse &response) {
        response.sharedVariables = {{KEY_FRAME, 3}, {KEY_FRAME, 5}};
        response.hasMarginalPrior = true;
        response.marginalPrior.form = 1;
        response.marginalPrior.matrix = Eigen::MatrixXd::Identity(2, 2) * 7;
        answerKeyFrame(response, 3);
    };
    solver::MarginalPrior old;
    old.matrix = Eigen::MatrixXd::Identity(1, 1);
    e.window.map->setDensePrior(old, {{KEY_FRAME, 1}});
    EXPECT_TRUE(e.exchange());
    EXPECT_EQ(idsOf(e.window.map->densePriorVariables()), (Ids{3, 5}));
    EXPECT_EQ(e.window.map->densePrior().matrix, Eigen::MatrixXd::Identity(2, 2) * 7);
    EXPECT_EQ(positionOf(*e.window.map, 3), Eigen::Vector3d(3, 10, 0));
    EXPECT_EQ(positionOf(*e.window.map, 5), Eigen::Vector3d(5, 0, 0));
    EXPECT_EQ(idsOf(e.backEnd->updatedKeyFrames()), Ids{3});
}

TEST(BackEndResponses, AMapTransformMovesTheWindowEvenWhenNothingIsShared) {
    Exchange e;
    const util::SE3d transform = util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ())));
    e.script.answer = [&](const aft::VioToSlamMessage &, aft::SlamToVioResponse &response) {
        response.hasMapTransform = true;
        response.mapTransform = transform;
    };
    const Eigen::Vector3d point = e.window.map->mapPoint(4).position;
    EXPECT_TRUE(e.exchange());
    EXPECT_TRUE(e.window.map->isAbsoluteAligned());
    EXPECT_TRUE(positionOf(*e.window.map, 2).isApprox(transform * Eigen::Vector3d(2, 0, 0), 1e-12));
    EXPECT_TRUE(e.window.map->mapPoint(4).position.isApprox(transform * point, 1e-12));
    EXPECT_TRUE(e.backEnd->updatedKeyFrames().empty());
    EXPECT_EQ(sortedIdsOf(e.backEnd->sharedVariables()), Ids{5});
}

TEST(BackEndResponses, AFailedStepIsReportedAndNothingOfItsAnswerApplied) {
    Exchange e;
    e.script.answer = [](const aft::VioToSlamMessage &, aft::SlamToVioResponse &response) {
        share(response, {2});
        response.hasMapTransform = true;
        response.mapTransform = translation(0, 0, 9);
        response.failed = true;
    };
    EXPECT_FALSE(e.exchange());
    EXPECT_TRUE(e.failed);
    EXPECT_FALSE(e.window.map->isAbsoluteAligned());
    EXPECT_EQ(positionOf(*e.window.map, 2), Eigen::Vector3d(2, 0, 0));
    EXPECT_TRUE(e.backEnd->updatedKeyFrames().empty());
    // Reported once; the next poll finds nothing.
    EXPECT_FALSE(e.backEnd->fetchResponses(*e.window.map, false, e.failed));
    EXPECT_FALSE(e.failed);
}

TEST(BackEndResponses, AnAnswerNamingADroppedKeyFrameIsSkippedAndWarnedOfOnlyWhenNotPipelined) {
    struct Case {
        bool pipelined;
        std::string warning;
    };
    const Case cases[] = {
        {false, "Orvanta WARN: unexpected missing variable\n"},
        {true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pipelined);
        Exchange e(handleParameters(c.pipelined));
        e.script.answer = [](const aft::VioToSlamMessage &, aft::SlamToVioResponse &response) {
            share(response, {2, 99});
            response.hasMapTransform = true;
            response.mapTransform = translation(0, 0, 1);
        };
        testing::internal::CaptureStderr();
        e.exchange();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        // The transform still applies; nothing after it does.
        EXPECT_EQ(positionOf(*e.window.map, 2), Eigen::Vector3d(2, 0, 1));
        EXPECT_TRUE(e.backEnd->updatedKeyFrames().empty());
        EXPECT_EQ(sortedIdsOf(e.backEnd->sharedVariables()), Ids{5});
    }
}

TEST(BackEndResponses, SharingWithNeitherPriorNorMapIsRefused) {
    Exchange e;
    e.script.answer = [](const aft::VioToSlamMessage &, aft::SlamToVioResponse &response) {
        response.sharedVariables = {{KEY_FRAME, 2}};
    };
    EXPECT_EQ(errorOf([&] { e.exchange(); }), "Orvanta error: unexpected");
}

TEST(BackEndResponses, FixedKeyFrameModeInsertsMissingAnchorsWithoutPriorsOrSpeedAndBias) {
    odometry::Parameters parameters = handleParameters();
    parameters.slam.slamFixedKeyFrames = true;
    Exchange e(parameters);
    e.window.map->addKeyFramePrior(4).kind = 2;
    e.script.answer = [](const aft::VioToSlamMessage &, aft::SlamToVioResponse &response) {
        response.sharedVariables = {{KEY_FRAME, 4}};
        slam::Map &map = response.mapForFill();
        // Two older anchors the window no longer holds, and key frame 4.
        for (int id : {-3, -1, 4}) {
            answerKeyFrame(response, id);
            slam::KeyFramePrior &prior = map.addKeyFramePrior(id);
            prior.kind = 1;
            prior.position = Eigen::Vector3d(id, 7, 7);
            map.addKeyFramePrior(id).kind = 3;
        }
        map.setPreviousKeyFrame(-1, -3);
        map.addMapPoint(2);
        map.addMapPoint(777);
        map.addObservation(-1, 2).depth = 4.5f;
        map.addObservation(-1, 777);
    };
    EXPECT_TRUE(e.exchange());
    const slam::Map &map = *e.window.map;

    EXPECT_EQ(positionOf(map, 4), Eigen::Vector3d(4, 10, 0));
    EXPECT_EQ(map.speedAndBias(4).velocity, Eigen::Vector3d(0, 4, 0));
    ASSERT_EQ(map.keyFramePriors(4).size(), 2u);
    EXPECT_EQ(map.keyFramePriors(4)[0].kind, 1);
    EXPECT_EQ(map.keyFramePriors(4)[0].position, Eigen::Vector3d(4, 7, 7));
    EXPECT_EQ(map.keyFramePriors(4)[1].kind, 3);

    for (int id : {-3, -1}) {
        SCOPED_TRACE(id);
        const slam::KeyFrame *anchor = map.findKeyFrame(id, false);
        ASSERT_NE(anchor, nullptr);
        EXPECT_EQ(anchor->pose.translation(), Eigen::Vector3d(id, 10, 0));
        EXPECT_EQ(anchor->previous, nullptr);
        EXPECT_TRUE(map.keyFramePriors(id).empty());
        EXPECT_FALSE(map.hasSpeedAndBias(id));
    }
    // Only observations of points the window has come along.
    EXPECT_EQ(map.observedMapPointIds(-1), Ids{2});
    EXPECT_EQ(map.observation(-1, 2).depth, 4.5f);
    EXPECT_FALSE(map.hasMapPoint(777));
    EXPECT_TRUE(map.observedMapPointIds(-3).empty());

    EXPECT_EQ(idsOf(e.backEnd->updatedKeyFrames()), (Ids{-3, -1, 4}));
    EXPECT_EQ(sortedIdsOf(e.backEnd->sharedVariables()), (Ids{-3, -1, 4, 5}));
}

// The window improves key frame 5 after sending it, before the answer
// arrives; returns its speed and biases as they were then.
slam::SpeedAndBias improveKeyFrameFive(Exchange &e, const util::SE3d &improved) {
    e.window.map->keyFrame(5, false).pose = improved;
    slam::SpeedAndBias &estimate = e.window.map->speedAndBias(5);
    estimate.velocity = Eigen::Vector3d(5.1, 0.2, 0);
    estimate.gyroscopeBias = Eigen::Vector3d(1e-3, 2e-3, 3e-3);
    estimate.accelerometerBias = Eigen::Vector3d(0.01, 0.02, 0.03);
    return estimate;
}

} // namespace

// SLAM's answer is computed from the window's estimates in the message and
// arrives an exchange later. It must not throw away what the window learnt in
// between; the correction stays held while the window has the key frame, and
// SLAM's own anchors until the next answer.
TEST(BackEndResponses, AnAnswerCorrectsTheWindowsNewerEstimateAndStaysHeld) {
    struct Case {
        bool localBa;
        bool fixedKeyFrames;
    };
    const Case cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    // SLAM turns key frame 5 about the vertical and moves it, and changes
    // its velocity and biases.
    const util::SE3d correction = util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(0.3, -0.2, 0.1), Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ())));
    const Eigen::Vector3d velocityChange(0.05, 0.02, -0.01), gyroChange(1e-3, 0, 2e-3), accChange(0, -0.01, 0.02);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "useLocalBa " << c.localBa << ", fixed key frames " << c.fixedKeyFrames);
        odometry::Parameters parameters = handleParameters(false);
        parameters.slam.useLocalBa = c.localBa;
        parameters.slam.slamFixedKeyFrames = c.fixedKeyFrames;
        Exchange e(parameters);
        slam::SpeedAndBias sent;
        util::SE3d sentPose;
        e.script.answer = [&](const aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
            sentPose = message.map->keyFrame(5, false).pose;
            sent = message.map->speedAndBias(5);
            response.sharedVariables = {{KEY_FRAME, 5}};
            slam::Map &map = response.mapForFill();
            map.addKeyFrame(5).pose = correction * sentPose;
            slam::SpeedAndBias &answer = map.addSpeedAndBias(5);
            answer.velocity = correction.rotationMatrix() * sent.velocity + velocityChange;
            answer.gyroscopeBias = sent.gyroscopeBias + gyroChange;
            answer.accelerometerBias = sent.accelerometerBias + accChange;
            // SLAM's own anchor, which the window does not hold.
            if (c.fixedKeyFrames) answerKeyFrame(response, -1);
        };
        e.window.send(*e.backEnd);

        // The window improves key frame 5 before the answer arrives.
        const util::SE3d improved = util::SE3d::fromTranslationQuaternion(
            Eigen::Vector3d(5.02, 0.01, -0.03), Eigen::Quaterniond(Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitX())));
        const slam::SpeedAndBias before = improveKeyFrameFive(e, improved);
        const slam::KeyFrame &keyFrame = e.window.map->keyFrame(5, false);
        const slam::SpeedAndBias &estimate = e.window.map->speedAndBias(5);
        ASSERT_TRUE(e.backEnd->fetchResponses(*e.window.map, true, e.failed));

        EXPECT_TRUE(keyFrame.pose.matrix().isApprox((correction * improved).matrix(), 1e-12));
        EXPECT_TRUE(estimate.velocity.isApprox(correction.rotationMatrix() * before.velocity + velocityChange, 1e-12));
        EXPECT_TRUE(estimate.gyroscopeBias.isApprox(before.gyroscopeBias + gyroChange, 1e-12));
        EXPECT_TRUE(estimate.accelerometerBias.isApprox(before.accelerometerBias + accChange, 1e-12));
        const Ids answered = c.fixedKeyFrames ? Ids{-1, 5} : Ids{5};
        EXPECT_EQ(idsOf(e.backEnd->updatedKeyFrames()), answered);

        // The next VIO step, with no answer for it.
        EXPECT_FALSE(e.backEnd->fetchResponses(*e.window.map, false, e.failed));
        EXPECT_EQ(idsOf(e.backEnd->updatedKeyFrames()), answered);
    }
}

// A pipelined answer may come after the window sent a newer message: SLAM's
// correction is of what the answered message gave it.
TEST(BackEndResponses, APipelinedAnswerCorrectsWhatItsOwnMessageSent) {
    odometry::Parameters parameters = handleParameters(true);
    parameters.slam.useLocalBa = true;
    Exchange e(parameters);
    const util::SE3d correction = translation(0.1, 0.2, 0.3);
    e.window.send(*e.backEnd);
    const util::SE3d first = e.window.map->keyFrame(5, false).pose;

    // The window improves key frame 5 and sends again before reading the
    // answer; the answer read is the one to the first message.
    const util::SE3d improved = translation(5.05, 0.0, 0.0);
    e.window.map->keyFrame(5, false).pose = improved;
    e.window.add(6, {7});
    e.script.answer = [&](const aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
        response.answeredMessage = message.number - 1;
        response.sharedVariables = {{KEY_FRAME, 5}};
        response.mapForFill().addKeyFrame(5).pose = correction * first;
    };
    e.window.send(*e.backEnd);
    ASSERT_TRUE(e.backEnd->fetchResponses(*e.window.map, false, e.failed));
    EXPECT_TRUE(e.window.map->keyFrame(5, false).pose.matrix().isApprox((correction * improved).matrix(), 1e-12));

    // Messages count from 1 and tell SLAM which answer the window took last.
    e.script.answer = nullptr;
    e.window.send(*e.backEnd);
    const std::vector<SentMessage> sent = e.script.sent();
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].number, i + 1);
    EXPECT_EQ(sent[1].appliedAnswer, 0u);
    EXPECT_EQ(sent[2].appliedAnswer, 1u);
}

// Which copy SLAM's answer is of: with scheduled adjustments SLAM takes the
// window's estimates each message brings; otherwise it keeps the copy of a
// key frame it first received. The correction must be taken against that one.
TEST(BackEndResponses, TheCorrectionIsOfTheCopySlamHolds) {
    const util::SE3d correction = util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(0.02, -0.01, 0.03), Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY())));
    for (const bool localBa : {false, true}) {
        SCOPED_TRACE(localBa ? "scheduled adjustments: the newest copy" : "no scheduled adjustments: the first copy");
        odometry::Parameters parameters = handleParameters(false);
        parameters.slam.useLocalBa = localBa;
        Exchange e(parameters);
        const util::SE3d first = e.window.map->keyFrame(5, false).pose;
        ASSERT_TRUE(e.exchange());

        // The window improves key frame 5; the next message brings it again.
        slam::KeyFrame &keyFrame = e.window.map->keyFrame(5, false);
        keyFrame.pose = translation(5.1, 0.02, 0.0);
        e.window.add(6, {7});
        e.script.answer = [&](const aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
            const util::SE3d held = localBa ? message.map->keyFrame(5, false).pose : first;
            response.sharedVariables = {{KEY_FRAME, 5}};
            response.mapForFill().addKeyFrame(5).pose = correction * held;
        };
        e.window.send(*e.backEnd);
        // And improves it again before the answer is read.
        const util::SE3d newest = translation(5.15, 0.03, -0.01);
        keyFrame.pose = newest;
        ASSERT_TRUE(e.backEnd->fetchResponses(*e.window.map, true, e.failed));
        EXPECT_TRUE(keyFrame.pose.matrix().isApprox((correction * newest).matrix(), 1e-12));
    }
}

// SLAM moves its whole map (an absolute alignment) and its copies with it,
// then corrects a key frame: the window, moved the same way, takes only the
// correction, with or without scheduled adjustments.
TEST(BackEndResponses, AMapTransformMovesTheRecordOfWhatSlamWasSent) {
    const util::SE3d transform = util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ())));
    const util::SE3d correction = translation(0.01, 0.02, -0.03);
    const Eigen::Vector3d velocityChange(0.05, 0.0, -0.02);
    for (const bool localBa : {false, true}) {
        SCOPED_TRACE(localBa ? "scheduled adjustments" : "no scheduled adjustments");
        odometry::Parameters parameters = handleParameters(false);
        parameters.slam.useLocalBa = localBa;
        Exchange e(parameters);
        e.script.answer = [&](const aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
            response.hasMapTransform = true;
            response.mapTransform = transform;
            response.sharedVariables = {{KEY_FRAME, 5}};
            slam::Map &map = response.mapForFill();
            map.addKeyFrame(5).pose = correction * transform * message.map->keyFrame(5, false).pose;
            map.addSpeedAndBias(5).velocity =
                transform.rotationMatrix() * message.map->speedAndBias(5).velocity + velocityChange;
        };
        e.window.send(*e.backEnd);
        slam::KeyFrame &keyFrame = e.window.map->keyFrame(5, false);
        const util::SE3d improved = translation(5.1, 0.02, 0.0);
        keyFrame.pose = improved;
        const Eigen::Vector3d improvedVelocity(5.2, 0.1, 0.0);
        e.window.map->speedAndBias(5).velocity = improvedVelocity;
        ASSERT_TRUE(e.backEnd->fetchResponses(*e.window.map, true, e.failed));
        EXPECT_TRUE(keyFrame.pose.matrix().isApprox((correction * transform * improved).matrix(), 1e-12));
        EXPECT_TRUE(e.window.map->speedAndBias(5).velocity.isApprox(
            transform.rotationMatrix() * improvedVelocity + velocityChange, 1e-12));
    }
}

// A correction moves the window's key frame away from where the window's own
// newer key frames and points put it. Held for one adjustment only, it was
// pulled back after, so the outputs stepped back after every answer. It stays
// held until the window drops it, also over later answers.
TEST(BackEndResponses, ACorrectedKeyFrameStaysHeldUntilTheWindowDropsIt) {
    odometry::Parameters parameters = handleParameters(false);
    parameters.slam.useLocalBa = true;
    Exchange e(parameters);
    const util::SE3d correction = util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(0.05, -0.08, 0.01), Eigen::Quaterniond(Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitZ())));
    e.script.answer = [&](const aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
        response.sharedVariables = {{KEY_FRAME, 5}};
        response.mapForFill().addKeyFrame(5).pose = correction * message.map->keyFrame(5, false).pose;
    };
    const util::SE3d before = e.window.map->keyFrame(5, false).pose;
    ASSERT_TRUE(e.exchange());
    const util::SE3d corrected = e.window.map->keyFrame(5, false).pose;
    EXPECT_TRUE(corrected.matrix().isApprox((correction * before).matrix(), 1e-12));

    // Held over the following adjustments, also after SLAM answers for a
    // newer key frame.
    EXPECT_FALSE(e.backEnd->fetchResponses(*e.window.map, false, e.failed));
    EXPECT_EQ(idsOf(e.backEnd->updatedKeyFrames()), Ids{5});
    e.window.add(6, {7});
    e.script.answer = [&](const aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
        response.sharedVariables = {{KEY_FRAME, 6}};
        response.mapForFill().addKeyFrame(6).pose = message.map->keyFrame(6, false).pose;
    };
    ASSERT_TRUE(e.exchange());
    EXPECT_EQ(idsOf(e.backEnd->updatedKeyFrames()), (Ids{5, 6}));
    EXPECT_TRUE(e.window.map->keyFrame(5, false).pose.matrix().isApprox(corrected.matrix(), 1e-12));

    // Released once the window dropped it.
    e.window.map->removeKeyFrame(5, false);
    EXPECT_FALSE(e.backEnd->fetchResponses(*e.window.map, false, e.failed));
    EXPECT_EQ(idsOf(e.backEnd->updatedKeyFrames()), Ids{6});
}

// A mono map's answers carry SLAM's own scale noise; with a correction share
// the window takes that part of each correction: the key frame lies that far
// along the way from its own estimate to the fully corrected one (position
// on the segment, rotation on the arc between them), velocity and biases
// likewise. Share 0 leaves the window's estimate, which is still held.
TEST(BackEndResponses, ACorrectionShareTakesThatPartOfTheCorrection) {
    const util::SE3d correction = util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(0.3, -0.2, 0.1), Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ())));
    const Eigen::Vector3d velocityChange(0.05, 0.02, -0.01), gyroChange(1e-3, 0, 2e-3), accChange(0, -0.01, 0.02);
    const util::SE3d improved = util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(5.02, 0.01, -0.03), Eigen::Quaterniond(Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitX())));
    for (const double share : {0.0, 0.25, 0.5, 1.0}) {
        SCOPED_TRACE(testing::Message() << "share " << share);
        odometry::Parameters parameters = handleParameters(false);
        parameters.slam.useLocalBa = true;
        parameters.slam.slamCorrectionShare = float(share);
        Exchange e(parameters);
        e.script.answer = [&](const aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) {
            const slam::SpeedAndBias &sent = message.map->speedAndBias(5);
            response.sharedVariables = {{KEY_FRAME, 5}};
            slam::Map &map = response.mapForFill();
            map.addKeyFrame(5).pose = correction * message.map->keyFrame(5, false).pose;
            slam::SpeedAndBias &answer = map.addSpeedAndBias(5);
            answer.velocity = correction.rotationMatrix() * sent.velocity + velocityChange;
            answer.gyroscopeBias = sent.gyroscopeBias + gyroChange;
            answer.accelerometerBias = sent.accelerometerBias + accChange;
        };
        e.window.send(*e.backEnd);
        const slam::SpeedAndBias before = improveKeyFrameFive(e, improved);
        const slam::KeyFrame &keyFrame = e.window.map->keyFrame(5, false);
        const slam::SpeedAndBias &estimate = e.window.map->speedAndBias(5);
        ASSERT_TRUE(e.backEnd->fetchResponses(*e.window.map, true, e.failed));

        const util::SE3d whole = correction * improved;
        const Eigen::Vector3d position = keyFrame.pose.translation();
        EXPECT_NEAR((position - improved.translation()).norm(),
                    share * (whole.translation() - improved.translation()).norm(), 1e-12);
        EXPECT_NEAR((whole.translation() - position).norm(),
                    (1.0 - share) * (whole.translation() - improved.translation()).norm(), 1e-12);
        const double arc = improved.rotation().angularDistance(whole.rotation());
        EXPECT_NEAR(improved.rotation().angularDistance(keyFrame.pose.rotation()), share * arc, 1e-9);
        EXPECT_NEAR(keyFrame.pose.rotation().angularDistance(whole.rotation()), (1.0 - share) * arc, 1e-9);
        const Eigen::Vector3d wholeVelocity = correction.rotationMatrix() * before.velocity + velocityChange;
        EXPECT_TRUE(estimate.velocity.isApprox(before.velocity + share * (wholeVelocity - before.velocity), 1e-12));
        EXPECT_TRUE(estimate.gyroscopeBias.isApprox(before.gyroscopeBias + share * gyroChange, 1e-12));
        EXPECT_TRUE(estimate.accelerometerBias.isApprox(before.accelerometerBias + share * accChange, 1e-12));
        EXPECT_EQ(idsOf(e.backEnd->updatedKeyFrames()), Ids{5});
    }
}
