#include "replay/session/playback_pacer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using replay::PlaybackPacer;

// A clock that only sleeping (or the test) moves, and the sleeps it saw.
struct FakeTime {
    double now = 100.0;
    std::vector<double> sleeps;
    PlaybackPacer pacer{[this] { return now; },
                        [this](double seconds) {
                            sleeps.push_back(seconds);
                            now += seconds;
                        }};
};

TEST(PlaybackPacer, FramesAreSpacedByRecordedTimeOverSpeed) {
    struct Case {
        double speed;
        std::vector<double> expectedSleeps;
    };
    for (const Case &c : {Case{1.0, {1.0, 1.0}}, Case{2.0, {0.5, 0.5}}, Case{-1.0, {}}, Case{0.0, {}}}) {
        FakeTime t;
        for (double frameTime : {10.0, 11.0, 12.0}) t.pacer.wait(frameTime, true, c.speed);
        ASSERT_EQ(t.sleeps.size(), c.expectedSleeps.size()) << c.speed;
        for (std::size_t i = 0; i < t.sleeps.size(); ++i) EXPECT_NEAR(t.sleeps[i], c.expectedSleeps[i], 1e-9);
    }
}

TEST(PlaybackPacer, ProcessingTimeIsTakenOffTheWait) {
    FakeTime t;
    t.pacer.wait(0.0, true, 1.0);
    t.now += 0.3; // the session took 0.3 s
    EXPECT_NEAR(t.pacer.wait(0.5, true, 1.0), 0.2, 1e-9);
    t.now += 2.0; // far behind: no sleep, no negative wait
    EXPECT_EQ(t.pacer.wait(1.0, true, 1.0), 0.0);
}

TEST(PlaybackPacer, OnlyTheSpeedAtTheFirstFrameCounts) {
    FakeTime t;
    t.pacer.wait(0.0, true, 1.0);
    EXPECT_NEAR(t.pacer.wait(0.5, true, -1.0), 0.5, 1e-9);
}

TEST(PlaybackPacer, SamplesWithoutFramesAreNeverHeldBack) {
    FakeTime t;
    t.pacer.wait(0.0, true, 1.0);
    EXPECT_EQ(t.pacer.wait(0.9, false, 1.0), 0.0);
    EXPECT_TRUE(t.sleeps.empty());
}

TEST(PlaybackPacer, ALongGapWarnsOnceAndIsSkipped) {
    for (double speed : {1.0, 2.0}) {
        FakeTime t;
        testing::internal::CaptureStderr();
        t.pacer.wait(0.0, true, speed);
        const double gapWait = t.pacer.wait(5.0, true, speed);
        for (double frameTime : {5.1, 5.2}) t.pacer.wait(frameTime, true, speed);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NEAR(gapWait, 5.0 / speed, 1e-9);
        // The gap is told in recorded seconds, whatever the speed.
        EXPECT_THAT(err, testing::HasSubstr("Orvanta WARN: Long gap in the data: 5.0"));
        EXPECT_EQ(err.find("Long gap", err.find("Long gap") + 1), std::string::npos) << "warned once at " << speed;
        // No sleep over the gap; the frames after it keep real-time spacing.
        ASSERT_EQ(t.sleeps.size(), 2u) << speed;
        for (double s : t.sleeps) EXPECT_NEAR(s, 0.1 / speed, 1e-9);
    }
}

// Slow playback waits long between frames, and that is no gap in the data.
TEST(PlaybackPacer, SlowPlaybackSleepsWithoutBlamingTheData) {
    for (const double speed : {0.1, 1e-9}) {
        FakeTime t;
        testing::internal::CaptureStderr();
        for (double frameTime : {0.0, 0.5, 1.0}) t.pacer.wait(frameTime, true, speed);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << speed;
        ASSERT_EQ(t.sleeps.size(), 2u) << speed;
        for (double s : t.sleeps) EXPECT_NEAR(s, 0.5 / speed, 1e-9 / speed);
    }
}

// Closing a replay must not wait out its pacing: an interrupted pacer ends
// the sleep in progress and sleeps no more (else this test would not end).
TEST(PlaybackPacer, InterruptEndsTheWaitInProgressAndLaterOnes) {
    PlaybackPacer pacer;
    pacer.wait(0.0, true, 1e-9);
    std::thread interrupter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pacer.interrupt();
    });
    EXPECT_GT(pacer.wait(1.0, true, 1e-9), 1e8) << "the wait it would have slept";
    EXPECT_GT(pacer.wait(2.0, true, 1e-9), 1e8);
    interrupter.join();
}

} // namespace
