#ifndef ORVANTA_OAK_QUEUE_SYNC_H
#define ORVANTA_OAK_QUEUE_SYNC_H

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace orvanta {
namespace daiPlugin {
namespace internal {

// Collects, from several device output queues, the messages of one capture:
// device times within a tolerance of the group's first message (time mode,
// tolerance >= 0) or equal sequence numbers (sequence mode, tolerance < 0).
// Not synchronised: one thread at a time, with the Python lock held.
class QueueSync {
public:
    struct Frame {
        bool present = false;
        pybind11::object message;
    };
    struct Features {
        bool present = false;
        pybind11::object message;
        pybind11::object list; // the message's `trackedFeatures`
    };
    struct Group {
        std::int64_t sequenceNumber = 0;
        double time = -1;
        bool hasTime = false;
        std::map<std::string, Frame> frames;
        std::map<std::string, Features> features;
    };

    // Keeps the device only for adding queues; it must outlive those calls.
    static std::unique_ptr<QueueSync> create(const pybind11::object &device, double maxTimeDifference);

    virtual ~QueueSync();
    // Opens the stream "orvanta_" + name; a name already added keeps its queue.
    virtual void addFrameQueue(const std::string &name, int maxSize, bool optional) = 0;
    virtual void addFeatureQueue(const std::string &name, int maxSize) = 0;
    // Reads at most one message per queue; true when a frame or feature
    // queue's message joined the group.
    virtual bool poll() = 0;
    // Every frame and feature queue has a member (optional ones need not).
    virtual bool isReady() const = 0;
    // Hands out the group and starts the next one.
    virtual Group takeGroup() = 0;
};

} // namespace internal
} // namespace daiPlugin
} // namespace orvanta

#endif
