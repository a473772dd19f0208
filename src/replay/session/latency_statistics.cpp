/*
 * Measures how long a fed input takes to give its output. Feeding stores a key with the
 * steady-clock time in the waiting list of its kind; an arriving output picks a list by its tag,
 * takes the matching entry and adds the elapsed milliseconds to the timer. Keys must be fed in
 * rising order, since looking for a match drops the smaller ones in front.
 */
#include "replay/session/latency_statistics.h"

#include <chrono>
#include <utility>

namespace replay {
namespace {

std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Fed entries waiting for their output, oldest first.
template <typename Key>
class WaitingList {
public:
    explicit WaitingList(std::size_t limit) : limit(limit) {}

    void add(Key key) {
        std::lock_guard<std::mutex> lock(mutex);
        // At the limit the oldest entry makes room: with a limit of 3 and keys 1, 2, 3 waiting,
        // adding 4 leaves 2, 3, 4.
        if (entries.size() >= limit) entries.pop_front();
        entries.emplace_back(key, nowNanoseconds());
    }

    // Drops entries older than `key`; returns the milliseconds since the
    // entry of exactly `key` was fed, and removes it, when it is next.
    bool take(Key key, double &milliseconds) {
        // Read before locking, so time spent waiting for the mutex does not count as latency.
        const std::int64_t now = nowNanoseconds();
        std::lock_guard<std::mutex> lock(mutex);
        while (!entries.empty() && entries.front().first < key) entries.pop_front();
        // With 3, 4 and 6 waiting, taking 4 drops 3 and removes 4; taking 5 next fails and leaves
        // 6 for its own output.
        if (entries.empty() || entries.front().first != key) return false;
        milliseconds = static_cast<double>(now - entries.front().second) / 1e6;
        entries.pop_front();
        return true;
    }

private:
    std::mutex mutex;
    std::deque<std::pair<Key, std::int64_t>> entries;
    const std::size_t limit;
};

class LatencyStatisticsImpl : public LatencyStatistics {
public:
    LatencyStatisticsImpl(bool keepHistory, std::size_t limit)
        : frames(limit), triggers(limit), gyroscope(limit), timer("Latency", keepHistory) {}

    int frameFed() override {
        const int tag = nextFrameTag++;
        frames.add(tag);
        return tag;
    }

    int triggerFed() override {
        const int tag = nextTriggerTag++;
        triggers.add(tag);
        return tag;
    }

    void gyroscopeFed(double sampleTime) override { gyroscope.add(sampleTime); }

    void outputArrived(int tag, double outputTime) override {
        double milliseconds = 0;
        // Trigger tags are also above 1, so they must be tested first. A tag below 1 falls through
        // to the gyroscope samples, where the time must be exactly equal.
        if (tag >= FIRST_TRIGGER_TAG) {
            if (triggers.take(tag, milliseconds)) timer.add("trigger->output latency", milliseconds);
        } else if (tag >= 1) {
            if (frames.take(tag, milliseconds)) timer.add("frame->output latency", milliseconds);
        } else if (gyroscope.take(outputTime, milliseconds)) {
            timer.add("gyro->output latency", milliseconds);
        }
    }

    const util::TimeStatistics &statistics() const override { return timer; }

private:
    // Written on the replay queue's worker only.
    int nextFrameTag = 1;
    int nextTriggerTag = FIRST_TRIGGER_TAG;
    WaitingList<int> frames, triggers;
    WaitingList<double> gyroscope;
    util::TimeStatistics timer;
};

} // namespace

std::unique_ptr<LatencyStatistics> createLatencyStatistics(bool keepHistory, std::size_t limit) {
    return std::make_unique<LatencyStatisticsImpl>(keepHistory, limit);
}

} // namespace replay
