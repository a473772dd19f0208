#ifndef ORVANTA_REPLAY_SESSION_INTERNAL_REPLAY_H
#define ORVANTA_REPLAY_SESSION_INTERNAL_REPLAY_H

// What in-process code may do with a replay beyond the public interface.

#include "orvanta/replay.h"
#include "replay/reader/input_sample.h"

#include <functional>
#include <memory>

namespace util {
class TimeStatistics;
}

struct CommandLineParameters;
namespace odometry {
struct DebugAPI;
}

namespace replay {

struct ReplayBuilderData;

class InternalReplay : public orvanta::Replay {
public:
    using InputCallback = std::function<void(const odometry::InputSample &)>;
    // The sample and the time (seconds) it waited for its recorded time.
    using PacingCallback = std::function<void(const odometry::InputSample &, double)>;

    // Sees every sample before it is paced.
    virtual void setInputCallback(InputCallback callback) = 0;
    // Sees every sample after it was handled.
    virtual void setPacingCallback(PacingCallback callback) = 0;
    virtual void enableVisualization(bool enabled) = 0;
    virtual void connectDebugAPI(odometry::DebugAPI &debugApi) = 0;
    // Kind 0: GNSS pause, kind 1: simulated occlusion. Adds the effect at the
    // end of the input chain on first use, toggles it and returns its state.
    virtual bool getInputFilter(int kind) = 0;
    virtual CommandLineParameters &getParameters() = 0;
    // Null once the replay has reached the end of its input.
    virtual orvanta::Vio *getVio() = 0;
    // Input-to-output latencies; null unless timing statistics are on.
    virtual const util::TimeStatistics *getLatencyStatistics() const = 0;

    // Every failure of the set-up is thrown.
    static std::unique_ptr<InternalReplay> create(ReplayBuilderData &data);
};

} // namespace replay

#endif
