#ifndef ORVANTA_ODOMETRY_CONTROL_TIME_UNIT_CHECK_H
#define ORVANTA_ODOMETRY_CONTROL_TIME_UNIT_CHECK_H

// Times given in nanoseconds, microseconds or milliseconds instead of seconds
// make every step between samples look like minutes or years, and nothing
// the odometry does with them makes sense. The median of a stream's first
// steps tells, whatever gap or repeat the stream may start with.

#include <cstddef>
#include <memory>

namespace odometry {

class TimeUnitCheck {
public:
    virtual ~TimeUnitCheck();
    // Takes the stream's next time; throws "Orvanta error: …" once the
    // median step is longer than any sensor of the kind takes.
    virtual void add(double time) = 0;

    // `stream` names the samples in the error ("IMU samples"); a median step
    // above `longestStep` seconds is refused; `shortestStep` is the step of the
    // fastest such sensor, from which the message guesses the unit.
    static std::unique_ptr<TimeUnitCheck> build(const char *stream, double shortestStep, double longestStep);
};

} // namespace odometry

#endif
