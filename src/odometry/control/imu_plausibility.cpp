#include "odometry/control/imu_plausibility.h"

#include "odometry/control/time_unit_check.h"
#include "util/base/capped_warning.h"
#include "util/base/data_warnings.h"
#include "util/base/error.h"

#include <cmath>
#include <mutex>

namespace odometry {
namespace {

constexpr double GRAVITY = 9.81;
// Beyond any accelerometer (10 000 g) or gyroscope (hundreds of turns a
// second): such values would only break the filter.
constexpr double ACCELEROMETER_LIMIT = 1e5;
constexpr double GYROSCOPE_LIMIT = 1e4;
// ±2000 °/s, the widest range of common gyroscopes; a gyroscope read in °/s
// passes it as soon as the device turns faster than about 0.6 rad/s.
constexpr double GYROSCOPE_RANGE = 2000.0 * M_PI / 180.0;
// Steps of the fastest IMUs, and steps no IMU takes between samples.
constexpr double FASTEST_IMU_STEP = 1e-4;
constexpr double SLOWEST_IMU_STEP = 0.5;
// The accelerometer is judged over whole seconds: standing still, it reads
// gravity within a few tenths; in motion its average is still near gravity
// unless the device falls or is flung for the whole second.
constexpr double WINDOW_SECONDS = 1.0;
constexpr std::size_t WINDOW_MIN_SAMPLES = 10;
constexpr double STILL_GYROSCOPE = 0.1;
constexpr double STILL_RELATIVE_SPREAD = 0.03;
constexpr double STILL_TOLERANCE = 2.0;
constexpr double MOVING_LOW = GRAVITY / 2, MOVING_HIGH = 2 * GRAVITY;

const char *accelerometerUnitHint(double magnitude) {
    if (magnitude > 0.5 && magnitude < 2.0) return "are the values in g? ";
    if (magnitude > 500 && magnitude < 2000) return "are the values in milli-g? ";
    return "";
}

class ImuPlausibilityImpl : public ImuPlausibility {
public:
    ImuPlausibilityImpl()
        : timeUnits(TimeUnitCheck::build("IMU samples", FASTEST_IMU_STEP, SLOWEST_IMU_STEP)),
          refused("refused IMU samples") {}

    bool accept(const ImuSample &sample) override {
        std::lock_guard<std::mutex> guard(lock);
        timeUnits->add(sample.time);
        const double acceleration = sample.accelerometer.norm();
        const double rate = sample.gyroscope.norm();
        if (!(acceleration <= ACCELEROMETER_LIMIT) || !(rate <= GYROSCOPE_LIMIT)) {
            if (refused.count() == 0) util::countDataWarning();
            refused.report(util::formatMessage(
                "IMU sample at %.4f s refused: accelerometer %.4g m/s², gyroscope %.4g rad/s; no IMU reports such "
                "values (accelerometer values must be m/s², gyroscope values rad/s).",
                sample.time, acceleration, rate));
            return false;
        }
        checkGyroscopeRange(sample.time, rate);
        addToWindow(sample.time, acceleration, rate);
        return true;
    }

private:
    void checkGyroscopeRange(double time, double rate) {
        if (gyroscopeWarned || rate <= GYROSCOPE_RANGE) return;
        gyroscopeWarned = true;
        util::countDataWarning();
        util::warn("The gyroscope reads %.1f rad/s at %.4f s, beyond the ±2000 °/s (%.1f rad/s) of common "
                   "gyroscopes: are the values in °/s? Gyroscope values must be rad/s.",
                   rate, time, GYROSCOPE_RANGE);
    }

    void addToWindow(double time, double acceleration, double rate) {
        if (accelerometerWarned) return;
        if (count == 0 || time < windowStart) windowStart = time;
        if (time >= windowStart + WINDOW_SECONDS) {
            judgeWindow();
            if (accelerometerWarned) return;
            windowStart = time;
            count = 0;
            sum = sumOfSquares = largestRate = 0;
        }
        ++count;
        sum += acceleration;
        sumOfSquares += acceleration * acceleration;
        largestRate = std::max(largestRate, rate);
    }

    void judgeWindow() {
        if (count < WINDOW_MIN_SAMPLES) return;
        const double mean = sum / double(count);
        const double spread = std::sqrt(std::max(0.0, sumOfSquares / double(count) - mean * mean));
        const bool still = largestRate < STILL_GYROSCOPE && spread < STILL_RELATIVE_SPREAD * mean;
        const bool plausible = still ? std::abs(mean - GRAVITY) <= STILL_TOLERANCE
                                     : mean >= MOVING_LOW && mean <= MOVING_HIGH;
        if (plausible) return;
        accelerometerWarned = true;
        util::countDataWarning();
        util::warn("The accelerometer's magnitude averages %.3g m/s² over the second from %.4f s %s, far from "
                   "gravity's 9.81 m/s²: %sAccelerometer values must be m/s².",
                   mean, windowStart, still ? "while standing still" : "in motion", accelerometerUnitHint(mean));
    }

    std::mutex lock;
    std::unique_ptr<TimeUnitCheck> timeUnits;
    util::CappedWarning refused;
    bool gyroscopeWarned = false;
    bool accelerometerWarned = false;
    double windowStart = 0;
    std::size_t count = 0;
    double sum = 0, sumOfSquares = 0, largestRate = 0;
};

} // namespace

ImuPlausibility::~ImuPlausibility() = default;

std::unique_ptr<ImuPlausibility> ImuPlausibility::build() { return std::make_unique<ImuPlausibilityImpl>(); }

} // namespace odometry
