/*
 * Feeds synthetic IMU streams, built from functions of time, through a plausibility check and
 * compares what it refuses, prints and throws. A stream goes from walk() through feed(), which
 * counts refusals, and warningsOf() wraps that run in a capture of stderr. Values in a wrong unit
 * give one warning, impossible values are refused sample by sample, and times that are not seconds
 * end the stream with an exception. The last test drives the time unit check directly, without an
 * IMU stream.
 */
#include "odometry/control/imu_plausibility.h"
#include "odometry/control/time_unit_check.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

namespace {

using odometry::ImuPlausibility;
using odometry::ImuSample;

// A stream of `seconds` at `rate` Hz; the values are functions of time.
struct Stream {
    double seconds = 3.0;
    double rate = 200.0;
    std::function<Eigen::Vector3d(double)> accelerometer;
    std::function<Eigen::Vector3d(double)> gyroscope;
    double timeScale = 1.0; // times written in another unit
};

// Standing still for a second, then a walk: gravity plus a bounce of ±4 m/s²
// at 2 Hz, turning back and forth at up to `turn` rad/s.
Stream walk(double turn = 0.8) {
    Stream s;
    s.accelerometer = [](double t) {
        // The sine is zero at t = 1, so the bounce sets in without a jump. At rest the magnitude
        // is sqrt(0.3² + 0.2² + 9.79²), about 9.797 m/s².
        const double bounce = t < 1.0 ? 0.0 : 4.0 * std::sin(2 * M_PI * 2.0 * t);
        return Eigen::Vector3d(0.3, 0.2 + 0.5 * bounce, 9.79 + bounce);
    };
    s.gyroscope = [turn](double t) {
        const double w = t < 1.0 ? 0.002 : turn * std::sin(2 * M_PI * 1.0 * t);
        return Eigen::Vector3d(0.5 * w, w, -0.3 * w);
    };
    return s;
}

// Feeds the stream; the number of samples refused.
int feed(ImuPlausibility &check, const Stream &s) {
    int refused = 0;
    // 3 s at 200 Hz give 600 samples, at times 0 to 2.995 s; the refusal counts expected below
    // rest on this.
    const int count = int(s.seconds * s.rate);
    for (int i = 0; i < count; ++i) {
        const double t = i / s.rate;
        ImuSample sample;
        // Only the written times are scaled. The signals are still evaluated in seconds, so a
        // wrong time unit leaves the values themselves plausible.
        sample.time = sample.accelerometerTime = t * s.timeScale;
        sample.accelerometer = s.accelerometer(t);
        sample.gyroscope = s.gyroscope(t);
        refused += !check.accept(sample);
    }
    return refused;
}

std::string warningsOf(const Stream &s, int *refused = nullptr) {
    testing::internal::CaptureStderr();
    {
        // The check lives only in this block and is gone before the capture is read, so the total
        // of refused samples, which can be known only at the end, is part of the log.
        auto check = ImuPlausibility::build();
        const int r = feed(*check, s);
        if (refused) *refused = r;
    }
    return testing::internal::GetCapturedStderr();
}

TEST(ImuPlausibility, RightDataPassesWithoutAWord) {
    struct Case {
        const char *name;
        Stream stream;
    };
    // The rate peaks at 3.0 * sqrt(0.5² + 1² + 0.3²), about 3.5 rad/s, well below the 34.9 rad/s
    // named in the gyroscope warning.
    Stream fastShake = walk(3.0);
    Stream thousandHertz = walk();
    thousandHertz.rate = 1000.0;
    Stream startsMoving = walk();
    // There is no still second here. The z axis swings between 5.79 and 13.79 m/s², but each
    // second holds two whole bounces, so the average stays near gravity.
    startsMoving.accelerometer = [](double t) {
        return Eigen::Vector3d(0.3, 1.0, 9.79 + 4.0 * std::sin(2 * M_PI * 2.0 * t));
    };
    Stream slowImu = walk();
    slowImu.rate = 20.0;
    for (const Case &c : {Case{"walk", walk()}, Case{"fast shake", fastShake}, Case{"1000 Hz", thousandHertz},
                          Case{"starts moving", startsMoving}, Case{"20 Hz", slowImu}}) {
        int refused = -1;
        EXPECT_EQ(warningsOf(c.stream, &refused), "") << c.name;
        EXPECT_EQ(refused, 0) << c.name;
    }
}

TEST(ImuPlausibility, WrongUnitsAreNamedOnce) {
    struct Case {
        const char *name;
        Stream stream;
        std::string warning;
    };
    Stream inG = walk();
    // The explicit Vector3d evaluates the quotient inside the lambda; a bare Eigen expression
    // would refer to a temporary that is destroyed on return. The resting 9.797 becomes 9.797 /
    // 9.81, the 0.999 of the expected warning.
    inG.accelerometer = [](double t) { return Eigen::Vector3d(walk().accelerometer(t) / 9.81); };
    Stream inGMoving = inG;
    // Shifting the time by one second skips the rest phase, so the first second judged is already
    // in motion.
    inGMoving.accelerometer = [](double t) { return Eigen::Vector3d(walk().accelerometer(t + 1.0) / 9.81); };
    Stream inDegrees = walk();
    // The turn peaks at about 0.93 rad/s, which is 53 when written in degrees and so exceeds 34.9.
    inDegrees.gyroscope = [](double t) { return Eigen::Vector3d(walk().gyroscope(t) * 180.0 / M_PI); };
    const Case cases[] = {
        {"in g, standing still", inG,
         "Orvanta WARN: The accelerometer's magnitude averages 0.999 m/s² over the second from 0.0000 s while "
         "standing still, far from gravity's 9.81 m/s²: are the values in g? Accelerometer values must be m/s².\n"},
        {"in g, moving from the start", inGMoving, "over the second from 0.0000 s in motion, far from gravity's"},
        {"gyroscope in degrees", inDegrees,
         "beyond the ±2000 °/s (34.9 rad/s) of common gyroscopes: are the values in °/s? Gyroscope values must be "
         "rad/s.\n"},
    };
    for (const Case &c : cases) {
        const std::string log = warningsOf(c.stream);
        EXPECT_NE(log.find(c.warning), std::string::npos) << c.name << ": " << log;
        // The values stay wrong for the whole stream, yet one line is all that may be printed.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.name << ": " << log;
    }
}

TEST(ImuPlausibility, ValuesNoImuReportsAreRefusedWithCappedWarnings) {
    Stream huge = walk();
    huge.accelerometer = [](double t) { return Eigen::Vector3d(1e9, 1e9 + t, 1e9); };
    huge.gyroscope = [](double) { return Eigen::Vector3d(1e9, 0, 0); };
    int refused = 0;
    const std::string log = warningsOf(huge, &refused);
    EXPECT_EQ(refused, 600);
    // Ten refusals are shown, then comes the notice that further ones are only counted, then the
    // total: 12 lines.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 12) << log;
    EXPECT_NE(log.find("Orvanta WARN: IMU sample at 0.0000 s refused: accelerometer 1.732e+09 m/s², gyroscope 1e+09 "
                       "rad/s; no IMU reports such values"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Orvanta WARN: Further refused IMU samples are counted, not shown.\n"), std::string::npos);
    EXPECT_NE(log.find("Orvanta WARN: 600 refused IMU samples in all (the first 10 shown).\n"), std::string::npos);

    Stream notANumber = walk();
    // The comparison is strict, so sample 300 at exactly 1.5 s still passes and samples 301 to 599
    // are refused, which makes 299.
    notANumber.gyroscope = [](double t) { return Eigen::Vector3d(t > 1.5 ? NAN : 0.0, 0, 0); };
    int refusedNaN = 0;
    warningsOf(notANumber, &refusedNaN);
    EXPECT_EQ(refusedNaN, 299) << "a NaN would break the filter";
}

TEST(ImuPlausibility, TimesThatAreNotSecondsStopTheStream) {
    struct Case {
        double timeScale;
        double rate;
        std::string error;
    };
    // The step between samples is timeScale / rate: 1e9 / 200 = 5e6, 1e6 / 1000 = 1000 and 1e3 /
    // 1000 = 1.
    const Case cases[] = {
        {1e9, 200.0,
         "Orvanta error: IMU samples are 5e+06 s apart (the median of their first 20 steps): times must "
         "be seconds, and these look like nanoseconds."},
        {1e6, 1000.0, "these look like microseconds."},
        {1e3, 1000.0, "these look like milliseconds."},
    };
    for (const Case &c : cases) {
        Stream s = walk();
        s.timeScale = c.timeScale;
        s.rate = c.rate;
        auto check = ImuPlausibility::build();
        const std::string error = errorOf([&] { feed(*check, s); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // The caller may go on feeding; every later sample is refused the same way.
        ImuSample later;
        later.time = 1e12;
        // The whole text must match, including the step size, so the first verdict is kept and not
        // worked out again from the new time.
        EXPECT_EQ(errorOf([&] { check->accept(later); }), error);
    }
}

TEST(TimeUnitCheck, JudgesTheMedianStepSoThatOneGapOrRepeatDoesNotCount) {
    // This half has no expectation of its own: an exception from add() would fail the test. Were
    // repeats counted, half of the first 20 steps would be zero.
    auto check = odometry::TimeUnitCheck::build("Frames", 1e-3, 10.0);
    double t = 0;
    for (int i = 0; i < 40; ++i) {
        t += i == 3 ? 3600.0 : 1.0 / 30.0;
        check->add(t);
        check->add(t); // repeated times are no steps
    }
    auto slow = odometry::TimeUnitCheck::build("Frames", 1e-3, 10.0);
    EXPECT_EQ(errorOf([&] {
                  for (int i = 0; i < 30; ++i) slow->add(33.3 * i);
              }),
              "Orvanta error: Frames are 33.3 s apart (the median of their first 20 steps): times must be seconds, "
              "and these look like milliseconds.");
}

} // namespace
