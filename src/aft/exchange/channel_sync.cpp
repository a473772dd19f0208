// The channel without a thread: the step runs inside push on the VIO thread.

#include "aft/exchange/channel_kinds.h"

#include "aft/exchange/slam_to_vio_response.h"
#include "aft/exchange/vio_to_slam_message.h"
#include "util/base/error.h"

namespace aft {
namespace {

class ChannelSync : public Channel {
public:
    explicit ChannelSync(std::unique_ptr<SyncSlam> step) : step(std::move(step)) {}

    bool push(const Fill &fill) override {
        fill(message);
        responseAvailable = true;
        step->step(message, response);
        return true;
    }

    bool poll(const Read &read, bool wait) override {
        if (responseAvailable) {
            read(response);
            responseAvailable = false;
            return true;
        }
        // Nothing can arrive while the caller waits on its own thread.
        if (wait) util::throwInternalError(56);
        return false;
    }

private:
    // Destroyed last, after the records it may still look at.
    std::unique_ptr<SyncSlam> step;
    VioToSlamMessage message;
    bool responseAvailable = false;
    SlamToVioResponse response;
};

} // namespace

std::unique_ptr<Channel> buildChannelSync(std::unique_ptr<SyncSlam> step) {
    return std::make_unique<ChannelSync>(std::move(step));
}

} // namespace aft
