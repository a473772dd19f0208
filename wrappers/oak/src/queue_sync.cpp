/*
 * Assembles one capture at a time from several device queues. A poll takes at most one message
 * from each queue whose stream the group still lacks, and accept decides by device time or
 * sequence number whether it joins, is dropped as late or restarts the group. Once isReady finds
 * the required streams filled, takeGroup moves the group out and prepares the next. They all work
 * on one shared group, so a restart also discards members that earlier queues added in the same
 * pass.
 */
#include "queue_sync.h"

#include <cstdio>
#include <utility>

#include "orvanta/messages.h"
#include "plugin_assert.h"
#include "python_value.h"

namespace py = pybind11;

namespace orvanta {
namespace daiPlugin {
namespace internal {
namespace {

constexpr const char *QUEUE_SYNC_SOURCE = "wrappers/oak/src/queue_sync.cpp";

// Method names made once: each read calls four of them per message.
struct QueueSyncNames {
    py::str has{"has"};
    py::str get{"get"};
    py::str timestampDevice{"getTimestampDevice"};
    py::str totalSeconds{"total_seconds"};
    py::str sequenceNum{"getSequenceNum"};
    py::str trackedFeatures{"trackedFeatures"};
};

// The call returns a new reference, which is stolen so that its count stays right; null means a
// Python exception is pending, and error_already_set picks it up.
py::object callMethod(const py::handle &object, const py::str &name) {
    PyObject *result = PyObject_CallMethodObjArgs(object.ptr(), name.ptr(), nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

class QueueSyncImpl : public QueueSync {
public:
    QueueSyncImpl(const py::object &device, double maxTimeDifference)
        : device(device), maxTimeDifference(maxTimeDifference) {}

    ~QueueSyncImpl() override = default;

    void addFrameQueue(const std::string &name, int maxSize, bool optional) override {
        auto &queues = optional ? optionalQueues : frameQueues;
        if (queues.count(name)) return;
        queues.emplace(name, openQueue(name, maxSize));
    }

    void addFeatureQueue(const std::string &name, int maxSize) override {
        if (featureQueues.count(name)) return;
        featureQueues.emplace(name, openQueue(name, maxSize));
    }

    bool poll() override {
        bool accepted = false;
        // The read stands left of the || so that it runs even after an earlier queue delivered;
        // the other way round, short-circuiting would leave the remaining queues unread in this
        // pass.
        for (const auto &queue : frameQueues) accepted = readFrameQueue(queue.first, queue.second) || accepted;
        for (const auto &queue : optionalQueues) readFrameQueue(queue.first, queue.second);
        for (const auto &queue : featureQueues) accepted = readFeatureQueue(queue.first, queue.second) || accepted;
        return accepted;
    }

    // With no required queue added, this is true at once, even for an empty group.
    bool isReady() const override {
        for (const auto &queue : frameQueues) {
            if (!group.frames.count(queue.first)) return false;
        }
        for (const auto &queue : featureQueues) {
            if (!group.features.count(queue.first)) return false;
        }
        return true;
    }

    Group takeGroup() override {
        // The group is emptied right away, so it is moved out, not copied.
        Group result = std::move(group);
        // After group 41 the next starts at 42, so in sequence mode stragglers up to 41 are
        // dropped. The time -1 clears hasTime, which lets the next message open the group in time
        // mode whatever its time.
        resetGroup(result.sequenceNumber + 1, -1);
        if (maxTimeDifference < 0) {
            bool synchronized = true;
            for (const auto &frame : result.frames) {
                synchronized = synchronized && sequenceNumber(frame.second.message) == result.sequenceNumber;
            }
            for (const auto &features : result.features) {
                synchronized = synchronized && sequenceNumber(features.second.message) == result.sequenceNumber;
            }
            if (!synchronized) warn("Frames are not synchronized!");
        }
        return result;
    }

private:
    py::object openQueue(const std::string &name, int maxSize) {
        // The final false makes the queue non-blocking: when maxSize messages are waiting, a new
        // one pushes out the oldest instead of stalling the device.
        return device.attr("getOutputQueue")("orvanta_" + name, maxSize, false);
    }

    std::int64_t sequenceNumber(const py::handle &message) const {
        return valueAs<std::int64_t>(callMethod(message, names.sequenceNum), "a message's getSequenceNum()", "an int",
                                     "Orvanta ");
    }

    // The next message of the queue when the group still lacks this stream
    // and the message belongs to (or opens) the group; null otherwise.
    py::object readMessage(const py::object &queue, int assertLine) {
        // Asked first because get would block on an empty queue.
        if (!py::bool_(callMethod(queue, names.has))) return py::object();
        py::object message = callMethod(queue, names.get);
        ORVANTA_PLUGIN_ASSERT(!message.is_none(), QUEUE_SYNC_SOURCE, assertLine);
        const double t = valueAs<double>(callMethod(callMethod(message, names.timestampDevice), names.totalSeconds),
                                         "a message's getTimestampDevice().total_seconds()", "a float", "Orvanta ");
        const std::int64_t s = sequenceNumber(message);
        // The message has already left its queue, so a rejected one is gone for good and the next
        // poll sees its successor.
        if (!accept(s, t)) return py::object();
        return message;
    }

    bool readFrameQueue(const std::string &name, const py::object &queue) {
        // A stream that already has its member is not read, so its later messages stay queued for
        // the following group.
        if (group.frames.count(name)) return false;
        py::object message = readMessage(queue, 78);
        if (!message) return false;
        // Stored only after accept has run, since accept may just have cleared the group to let
        // this message open a new one.
        group.frames[name] = Frame{true, std::move(message)};
        return true;
    }

    bool readFeatureQueue(const std::string &name, const py::object &queue) {
        if (group.features.count(name)) return false;
        py::object message = readMessage(queue, 94);
        if (!message) return false;
        py::object list = message.attr(names.trackedFeatures);
        group.features[name] = Features{true, std::move(message), std::move(list)};
        return true;
    }

    // In sequence mode with the group at 7, message 6 is dropped, 7 joins, and 9 clears the group
    // and restarts it at 9. In time mode with tolerance 0.01 and a group opened at 5.000, 4.985 is
    // dropped, 5.008 joins and 5.020 restarts. Joining leaves group.time alone, so the distance is
    // measured from the opening message and does not drift.
    bool accept(std::int64_t s, double t) {
        const double tolerance = maxTimeDifference;
        if (tolerance < 0) {
            if (s < group.sequenceNumber) return false;
            if (s > group.sequenceNumber) resetGroup(s, t);
            return true;
        }
        if (!group.hasTime) {
            group.time = t;
            group.hasTime = true;
            return true;
        }
        const double d = t - group.time;
        if (d < -tolerance) return false;
        if (d > tolerance) resetGroup(s, t);
        return true;
    }

    void resetGroup(std::int64_t s, double t) {
        group.sequenceNumber = s;
        group.time = t;
        group.hasTime = t != -1;
        group.frames.clear();
        group.features.clear();
    }

    // The device, queues, names and grouped messages are Python references, so destroying this
    // object needs the Python lock too.
    py::object device;
    const double maxTimeDifference;
    std::map<std::string, py::object> frameQueues;
    std::map<std::string, py::object> optionalQueues;
    std::map<std::string, py::object> featureQueues;
    Group group;
    QueueSyncNames names;
};

} // namespace

QueueSync::~QueueSync() = default;

std::unique_ptr<QueueSync> QueueSync::create(const py::object &device, double maxTimeDifference) {
    return std::make_unique<QueueSyncImpl>(device, maxTimeDifference);
}

} // namespace internal
} // namespace daiPlugin
} // namespace orvanta
