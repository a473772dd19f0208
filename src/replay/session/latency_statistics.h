#ifndef ORVANTA_REPLAY_SESSION_LATENCY_STATISTICS_H
#define ORVANTA_REPLAY_SESSION_LATENCY_STATISTICS_H

// Time from a fed frame, trigger or gyroscope sample to the output it
// produced. Frames and triggers get tags of their own so that their outputs
// can be matched; gyroscope samples are matched by their time.

#include "util/timing/time_statistics.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace replay {

class LatencyStatistics {
public:
    // Tags at or above this value belong to triggers.
    static constexpr int FIRST_TRIGGER_TAG = 1073741823;

    virtual ~LatencyStatistics() = default;

    // The tag of the next frame (1, 2, …) or trigger; the feed time is noted.
    virtual int frameFed() = 0;
    virtual int triggerFed() = 0;
    virtual void gyroscopeFed(double sampleTime) = 0;

    // Matches an output with what was fed and adds the latency (milliseconds)
    // under "frame->output latency", "trigger->output latency" or
    // "gyro->output latency".
    virtual void outputArrived(int tag, double outputTime) = 0;

    // The "Latency" statistics.
    virtual const util::TimeStatistics &statistics() const = 0;
};

// `limit` bounds each list of waiting entries: outputs of a kind may never
// come (gyroscope entries while outputs come per frame).
std::unique_ptr<LatencyStatistics> createLatencyStatistics(bool keepHistory, std::size_t limit = 10000);

} // namespace replay

#endif
