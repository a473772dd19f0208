#include "odometry/control/imu_sample_sync.h"

#include "odometry/control/control_settings.h"
#include "odometry/control/time_heap.h"
#include "odometry/control/warning_counters.h"
#include "util/base/error.h"

#include <cmath>
#include <mutex>

namespace odometry {
namespace {

struct StreamSample {
    double time;
    Eigen::Vector3d value;
};

// One input stream: its samples in time order and the largest time seen.
// The stream is bounded: a stalled partner stream would otherwise let it grow
// without end, so past the limit the earliest sample goes, with a warning on
// the first and then every limit-th drop.
class Stream {
public:
    Stream(const char *name, std::size_t limit) : name(name), limit(limit) {}

    void add(double time, const Eigen::Vector3d &value) {
        largestTime = heap.empty() ? time : std::max(largestTime, time);
        heap.push(StreamSample{time, value});
        if (heap.size() > limit) {
            if (drops.countAndCheck(limit)) util::warn("Long sample sync %s queue %zu", name, heap.size());
            heap.pop();
        }
    }

    TimeHeap<StreamSample> heap;
    double largestTime = 0.0;

private:
    const char *name;
    std::size_t limit;
    DropCount drops;
};

class ImuSampleSyncImplementation : public ImuSampleSync {
public:
    explicit ImuSampleSyncImplementation(const ControlSettings &settings)
        : leaderQueueLength(settings.imuSyncLeaderQueueLength),
          leader("leader", 2 * std::size_t(settings.imuSyncLeaderQueueLength) + 500),
          follower("follower", 2 * std::size_t(settings.imuSyncLeaderQueueLength) + 500) {}

    void addFollower(double time, const Eigen::Vector3d &value) override {
        std::lock_guard<std::mutex> lock(mutex);
        follower.add(time, value);
    }

    void addLeader(double time, const Eigen::Vector3d &value) override {
        std::lock_guard<std::mutex> lock(mutex);
        leader.add(time, value);
    }

    bool popPaired(ImuSample &out) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (leader.heap.size() < leaderQueueLength || leader.heap.empty()) return false;
        if (follower.heap.size() < 2) return false;
        const double t = leader.heap.top().time;
        if (t > follower.largestTime) return false;

        out.time = t;
        out.gyroscope = leader.heap.top().value;
        leader.heap.pop();

        const StreamSample chosen = chooseFollower(t);
        out.accelerometerTime = chosen.time;
        out.accelerometer = chosen.value;
        return true;
    }

private:
    // The follower sample nearest to t among the two that bracket it (the
    // earlier on a tie). Samples before the last one earlier than t go.
    StreamSample chooseFollower(double t) {
        TimeHeap<StreamSample> &heap = follower.heap;
        StreamSample candidate = heap.top();
        while (heap.size() >= 2 && candidate.time < t) {
            heap.pop();
            const StreamSample next = heap.top();
            if (next.time >= t) {
                // The earlier one may serve the next leader sample too.
                heap.push(candidate);
                if (std::abs(next.time - t) < std::abs(candidate.time - t)) return next;
                return candidate;
            }
            if (heap.size() < 2) return candidate;
            candidate = next;
        }
        return candidate;
    }

    std::mutex mutex;
    const std::size_t leaderQueueLength;
    Stream leader;
    Stream follower;
};

} // namespace

ImuSampleSync::~ImuSampleSync() = default;

std::unique_ptr<ImuSampleSync> ImuSampleSync::build(const Parameters &parameters) {
    return build(ControlSettings::fromParameters(parameters));
}

std::unique_ptr<ImuSampleSync> ImuSampleSync::build(const ControlSettings &settings) {
    return std::make_unique<ImuSampleSyncImplementation>(settings);
}

} // namespace odometry
