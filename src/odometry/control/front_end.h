#ifndef ORVANTA_ODOMETRY_CONTROL_FRONT_END_H
#define ORVANTA_ODOMETRY_CONTROL_FRONT_END_H

// The low-latency output path: keeps the latest back-end output as its base
// and extrapolates it with newer paired IMU samples, so that an output can be
// issued for a requested time ("trigger") as soon as IMU data reaches it.
// Inputs may come from several threads; popping never waits for extrapolation.

#include "odometry/records/output.h"
#include "odometry/records/synced_sample.h"

#include <memory>

namespace odometry {

struct ControlSettings;
struct Parameters;

class FrontEnd {
public:
    virtual ~FrontEnd();
    virtual void addImu(const ImuSample &sample) = 0;
    virtual void addOutput(const Output &output) = 0;
    // After outputs were emitted: drops the base and queues one copy of the
    // last emitted output with status 3 (lost).
    virtual void reportTrackingLost() = 0;
    virtual void setTriggerTimeOffset(double offset) = 0;
    // Extrapolates to time - offset and reports `time`.
    virtual void addTriggerWithOffset(double time, int number) = 0;
    virtual void addTrigger(double time, int number) = 0;
    // The oldest finished output; false when there is none.
    virtual bool popOutput(Output &out) = 0;

    static std::unique_ptr<FrontEnd> build(const Parameters &parameters);
    static std::unique_ptr<FrontEnd> build(const ControlSettings &settings);
};

} // namespace odometry

#endif
