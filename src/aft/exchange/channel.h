#ifndef ORVANTA_AFT_EXCHANGE_CHANNEL_H
#define ORVANTA_AFT_EXCHANGE_CHANNEL_H

// Carries messages from the VIO side to the SLAM step and its responses
// back. The synchronous channel runs the step inside `push`; the
// asynchronous one runs it on a worker thread of its own with a bounded
// queue of message slots. Only the VIO thread calls `push` and `poll`, and
// the fill and read functions run on it.

#include "aft/exchange/slam_side.h"

#include <functional>
#include <memory>

namespace odometry {
struct Parameters;
}

namespace aft {

struct SlamToVioResponse;
struct VioToSlamMessage;

class Channel {
public:
    using Fill = std::function<void(VioToSlamMessage &)>;
    using Read = std::function<void(const SlamToVioResponse &)>;

    // Asynchronous with `slam.asyncSlam`. Its queue holds
    // `slam.maxPendingSlamResults` messages with `slam.slamResultsWhenReady`
    // (15 when that is 0, no limit), else one. The worker is pinned to the CPUs
    // of `odometry.slamCpuAffinity`. Takes ownership of the step.
    static std::unique_ptr<Channel> build(std::unique_ptr<SyncSlam> step, const odometry::Parameters &parameters);

    virtual ~Channel() = default;
    // Has `fill` write a message and hands it to the step. True, also when
    // the asynchronous worker has stopped and the message was dropped
    // (then `fill` is not called).
    virtual bool push(const Fill &fill) = 0;
    // Has `read` look at the newest finished response, at most once per
    // response; false when none is available. With `wait`, waits for one:
    // the synchronous channel, which cannot wait, fails ("x:56"); the
    // asynchronous one returns false once its worker has stopped with
    // nothing left to read.
    virtual bool poll(const Read &read, bool wait) = 0;
};

} // namespace aft

#endif
