/*
 * Turns separately arriving sensor streams into one synced sample per IMU sample and hands each to
 * a callback. The add methods queue their input under one mutex; a step then checks whether the
 * earliest buffered IMU sample may be released, pops it, and gathers the frame, lidar and other
 * measurements that belong to its time. Steps run on a worker thread when vioThread is set,
 * otherwise inside addImu and setProcessor on the caller's thread. The callback runs outside the
 * queue mutex, so input can continue meanwhile. An exception on the worker is stored and rethrown
 * as an error from later add calls.
 */
#include "odometry/control/sample_sync.h"

#include "odometry/control/control_settings.h"
#include "odometry/control/time_heap.h"
#include "odometry/control/time_unit_check.h"
#include "odometry/control/warning_counters.h"
#include "tracker/frame/frame_set.h"
#include "util/base/capped_warning.h"
#include "util/base/error.h"
#include "util/base/error_text.h"
#include "util/containers/ring_buffer.h"
#include "util/containers/ring_deque.h"
#include "util/io/process.h"
#include "util/sensors/lidar_sample.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

namespace odometry {
namespace {

// Decides only whether a backward step gets the monotonicity warning. After a frame at 500 s, one
// at 450 s is just counted as unordered, while one at 399 s also triggers this warning; both are
// discarded.
constexpr double MONOTONICITY_TOLERANCE_SECONDS = 100.0;
constexpr double IMU_GAP_WARNING_SECONDS = 0.1;
constexpr double LIDAR_MAX_AGE_SECONDS = 3.0;
constexpr double FRAMES_AHEAD_OF_IMU_SECONDS = 0.05;
// Frames arrive a little after the IMU samples of their time; IMU samples
// this far past the newest frame were not given in time order with it.
constexpr double IMU_AHEAD_OF_FRAMES_SECONDS = 1.0;
// Steps of the fastest cameras, and steps no camera of a moving device takes.
constexpr double FASTEST_FRAME_STEP = 1e-3;
constexpr double SLOWEST_FRAME_STEP = 10.0;
constexpr std::size_t RATE_RING_CAPACITY = 15;
// The IMU buffer keeps at most this many times the auxiliary queue size, so
// that a consumer slower than the IMU rate cannot exhaust memory.
constexpr std::size_t IMU_BUFFER_LIMIT_FACTOR = 10;
// Used when the queue size setting is 0, because Bounded reads a limit of 0 as no limit at all.
constexpr std::size_t IMU_BUFFER_LIMIT_WITHOUT_QUEUE_SIZE = 100000;

// A steady clock is used so that adjusting the system time cannot distort the playback ratio in
// checkInputTooFast.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleepOneMillisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// The pushItem and dropOldest overloads let Bounded treat both containers alike: the oldest entry
// is the first to arrive in a RingDeque, but the earliest in time in a TimeHeap.
template <class T>
void pushItem(util::RingDeque<T> &queue, T item) {
    queue.pushBack(std::move(item));
}
template <class T>
void dropOldest(util::RingDeque<T> &queue) {
    queue.popFront();
}
template <class T>
void pushItem(TimeHeap<T> &heap, const T &item) {
    heap.push(item);
}
template <class T>
void dropOldest(TimeHeap<T> &heap) {
    heap.pop();
}

// A queue (util::RingDeque in arrival order or TimeHeap in time order) with a
// limit (0: none) that drops its oldest entry when full, warning on the first
// and then every limit-th drop.
template <class Container>
class Bounded {
public:
    // Only the pointer to the name is kept, so the text must outlive the queue; the callers here
    // pass string literals.
    Bounded(const char *name, std::size_t limit) : name(name), limit(limit) {}

    template <class T>
    void add(T item) {
        pushItem(items, std::move(item));
        // The item goes in before the size is checked, so a heap may drop the very item just
        // added: with limit 3 and times 5, 6 and 7 held, adding 4 removes 4 again.
        if (limit != 0 && items.size() > limit) {
            if (drops.countAndCheck(limit)) util::warn("dropping %s", name);
            dropOldest(items);
        }
    }

    Container items;

private:
    const char *name;
    std::size_t limit;
    DropCount drops;
};

template <class T>
using BoundedQueue = Bounded<util::RingDeque<T>>;
template <class T>
using BoundedHeap = Bounded<TimeHeap<T>>;

// The samples with s <= t <= s + window: the last one in queue order becomes
// `out`. On a match the samples up to t leave the queue; later ones stay for
// later IMU samples.
template <class T>
void takeMatching(util::RingDeque<T> &queue, std::optional<T> &out, double t, double window) {
    // With t = 10.00 and a window of 0.02, samples at 9.97, 9.99, 10.00 and 10.01 give two
    // matches, 9.99 and 10.00. The later in the queue, 10.00, wins, and only 10.01 stays.
    bool matched = false;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const double s = queue[i].time;
        if (s <= t && t <= s + window) {
            out = queue[i];
            matched = true;
        }
    }
    // Without a match nothing is removed: stale samples stay until a later match clears them or
    // the queue limit pushes them out.
    if (matched) queue.retain([t](const T &sample) { return sample.time > t; });
}

// Moves the entries up to time t out of the heap; those not older than
// t - window go to `out`.
template <class T>
void takeWindow(TimeHeap<T> &heap, std::vector<T> &out, double t, double window) {
    // The heap yields its earliest entry first, so `out` is filled in time order. It is appended
    // to, not cleared, which is why assemble empties both lists first. Entries older than the
    // window are discarded silently.
    while (!heap.empty() && heap.top().time <= t) {
        if (heap.top().time >= t - window) out.push_back(heap.top());
        heap.pop();
    }
}

// Two locks are used. `mutex` guards the queues and state flags; `processingMutex` guards the
// sample under construction and is taken first whenever both are needed. Reversing that order
// could deadlock.
class SampleSyncImplementation : public SampleSync {
public:
    SampleSyncImplementation(const ControlSettings &settings, Callback callback)
        : settings(settings), callback(std::move(callback)), barometers("barometerSamples", settings.sampleQueueSize),
          magnetometers("magnetometerSamples", settings.sampleQueueSize),
          lidars("lidarSamples", settings.lidarQueueSize), altitudes("altitudeSamples", settings.sampleQueueSize),
          headings("headingSamples", settings.sampleQueueSize), speeds("speedSamples", settings.poseSampleQueueSize),
          velocities("velocitySamples", settings.poseSampleQueueSize), triggers("triggers", settings.triggerQueueSize),
          poses("poseSamples", settings.poseSampleQueueSize),
          imuSamples("imuSamples", settings.sampleQueueSize > 0 ? IMU_BUFFER_LIMIT_FACTOR * settings.sampleQueueSize
                                                                : IMU_BUFFER_LIMIT_WITHOUT_QUEUE_SIZE),
          incomingFrames(RATE_RING_CAPACITY), processedFrames(RATE_RING_CAPACITY) {
        // Started in the constructor body, when the queues and locks already exist, because
        // runWorker uses them at once. If it is not started, worker stays unjoinable, which the
        // other methods take to mean that the caller's thread does the processing.
        if (settings.vioThread) worker = std::thread([this] { runWorker(); });
    }

    ~SampleSyncImplementation() override {
        {
            // The lock must be released before the join: the worker needs this mutex to read
            // `stop`, so joining while holding it would never return. A step already under way is
            // completed first.
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        if (worker.joinable()) worker.join();
    }

    void addFrame(std::shared_ptr<tracker::FrameSet> frameSet) override {
        std::unique_lock<std::mutex> lock(mutex);
        throwIfFailed();
        // A configured size of 0 still allows one queued frame; otherwise the blocking loop below
        // could never end by draining the queue.
        const std::size_t frameLimit = std::max<std::size_t>(1, settings.frameQueueSize);
        // Waiting makes sense only with a worker, since without one the frames are consumed by
        // addImu calls, which a blocked caller could not make.
        if (settings.blockingReplay && settings.vioThread) {
            while (!stop && frames.size() >= frameLimit) {
                throwIfFailed();
                // When no IMU sample can be released, the worker cannot shrink the frame queue,
                // and the blocked caller may be the one who should supply the IMU data. Giving up
                // the oldest frame ends the wait.
                if (!isReady()) {
                    util::warn("dropping frame instead of blocking to avoid deadlock");
                    frames.popFront();
                }
                // The worker needs this mutex to take a frame, so it has to be free during the
                // sleep.
                lock.unlock();
                sleepOneMillisecond();
                lock.lock();
            }
        }

        const double t = frameSet->inputTime;
        if (t < lastFrameTime - MONOTONICITY_TOLERANCE_SECONDS && !nonMonotonicWarned) {
            util::warn("Frame timestamps should increase monotonically, but %fs was followed by %fs.", lastFrameTime,
                       t);
            nonMonotonicWarned = true;
        }
        // Written as a negated comparison so that NaN is refused too. Equal times count as
        // duplicates. A refused frame leaves lastFrameTime alone, so later frames must still
        // exceed the largest accepted time.
        if (!(t > lastFrameTime)) {
            if (duplicateFrames.countAndCheck())
                util::warn("Duplicate or unordered frame timestamps, discarded frame count %zu",
                           std::size_t(duplicateFrames.value()));
            return;
        }
        lastFrameTime = t;
        frameTimeUnits->add(t);
        if (frames.size() >= frameLimit) thinFrameQueue(t);
        if (acceptedFrameCount == 0) {
            firstFrameTime = t;
            firstFrameWallTime = steadySeconds();
        }
        checkInputTooFast(t);
        // Numbers are given on acceptance, so refused frames use none, while frames dropped later
        // from the queue leave gaps in the sequence the consumer sees.
        frameSet->sequenceIndex = static_cast<std::int32_t>(acceptedFrameCount);
        ++acceptedFrameCount;
        // Runs before the new frame is queued, so what the limiter removes is the oldest waiting
        // frame, not this one.
        if (settings.frameRateLimiter) limitFrameRate(t, frameSet->sequenceIndex);
        frames.pushBack(std::move(frameSet));
    }

    void addImu(const ImuSample &sample) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            throwIfFailed();
            const double t = sample.time;
            if (imuReceived) {
                // A duplicate is only counted here and is still buffered, unlike a duplicate
                // frame.
                if (t == lastImuTime && duplicateImu.countAndCheck())
                    util::warn("Duplicate IMU timestamps, count %zu", std::size_t(duplicateImu.value()));
                if (t < lastImuTime - MONOTONICITY_TOLERANCE_SECONDS && !nonMonotonicWarned) {
                    util::warn("IMU timestamps should increase monotonically, but %fs was followed by %fs.",
                               lastImuTime, t);
                    nonMonotonicWarned = true;
                }
            }
            // Releasing needs two buffered samples and takes one, and the size limit leaves many,
            // so the buffer is empty only before the first sample. This branch therefore sets the
            // starting time.
            if (imuSamples.items.empty()) {
                imuReceived = true;
                lastImuTime = t;
            } else {
                if (t > lastImuTime + IMU_GAP_WARNING_SECONDS && acceptedFrameCount > 0) {
                    imuGaps.report(util::formatMessage("Large time gap between IMU samples: %.4fs. Gaps in IMU data "
                                                       "may cause frame drops and degrade VIO accuracy.",
                                                       t - lastImuTime));
                }
                // The largest time seen is kept, so a late sample does not move the release limit
                // in isReady backwards.
                lastImuTime = std::max(lastImuTime, t);
            }
            imuSamples.add(sample);
        }
        // Must come after the lock above has ended, because each step locks the same non-recursive
        // mutex.
        if (!worker.joinable()) processAll();
    }

    void addBarometer(double time, double pressure, std::optional<double> temperature) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        barometers.add(BarometerSample{time, pressure, temperature});
    }

    void addMagnetometer(double time, const Eigen::Vector3d &field) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        // The sample is queued with the world field current at this call, which is zero until
        // addWorldMagneticField has been called.
        magnetometers.add(MagnetometerSample{time, field, worldMagneticField});
    }

    // The time is ignored: the field applies by order of calls, to magnetometer samples added
    // afterwards.
    void addWorldMagneticField(double, const Eigen::Vector3d &field) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        worldMagneticField = field;
    }

    void addLidar(std::shared_ptr<util::LidarSample> sample) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        lidars.add(std::move(sample));
    }

    void addAltitude(double time, float altitude) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        altitudes.add(AltitudeSample{time, altitude});
    }

    void addHeading(double time, float heading) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        headings.add(HeadingSample{time, heading});
    }

    void addTrigger(double time, int tag) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        triggers.add(Trigger{time, time, tag});
    }

    void addPoseSample(const slam::PoseSampleMaybeWgs &sample) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        poses.add(sample);
    }

    void addVelocity(const VelocitySample &sample) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        velocities.add(sample);
    }

    void addSpeed(const SpeedSample &sample) override {
        std::lock_guard<std::mutex> lock(mutex);
        throwIfFailed();
        speeds.add(sample);
    }

    // Queued frames keep their raw input time until they join a sample, so a new offset also
    // affects frames already waiting.
    void setFrameTimeOffset(double seconds) override {
        std::lock_guard<std::mutex> lock(mutex);
        frameTimeOffset = seconds;
    }

    // Hands over one function to run between two samples. There is a single slot, so a call first
    // waits until an earlier function has been picked up. With `wait` it also returns only after
    // its own function has run, or when stopping.
    void setProcessor(std::function<void()> newProcessor, bool wait) override {
        std::unique_lock<std::mutex> lock(mutex);
        while (processor) {
            throwIfFailed();
            lock.unlock();
            sleepOneMillisecond();
            lock.lock();
        }
        throwIfFailed();
        processor = std::move(newProcessor);
        // The ticket is this function's place in the count of installed ones: the third one has
        // run once processorsRun reaches 3, even if others were installed meanwhile.
        const std::uint64_t ticket = ++processorsInstalled;
        lock.unlock();
        if (!worker.joinable()) processAll();
        if (!wait) return;
        lock.lock();
        while (processorsRun < ticket && !stop) {
            throwIfFailed();
            lock.unlock();
            sleepOneMillisecond();
            lock.lock();
        }
    }

private:
    // Call with the mutex held, since the worker writes both fields under it.
    void throwIfFailed() const {
        if (failed) util::throwError("Odometry stopped after an error: %s", failure.c_str());
    }

    // Takes the mutex itself, so it must be called without it. The handlers in runWorker meet this
    // because unwinding has already released the locks of the failed step.
    void fail(const std::string &message) {
        util::printError(message);
        std::lock_guard<std::mutex> lock(mutex);
        failed = true;
        failure = util::withoutErrorPrefix(message);
    }

    void runWorker() {
        // An exception leaving a thread function would terminate the process, so it is recorded
        // instead and the worker ends. Without a worker, an exception from the callback goes
        // straight to the caller and `failed` stays false.
        try {
            if (!settings.vioThreadCpus.empty()) util::setCpuAffinity(settings.vioThreadCpus);
            while (true) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (stop) return;
                }
                // The pause comes only when nothing was ready, so a backlog is worked off without
                // delays.
                if (!processOne()) sleepOneMillisecond();
            }
        } catch (const std::exception &error) {
            fail(error.what());
        } catch (...) {
            fail("unknown exception on the odometry thread");
        }
    }

    void processAll() {
        while (processOne()) {
        }
    }

    // One synced sample through the callback; false when none was ready.
    // Steps are serialised so that two threads adding IMU samples never share
    // the sample being processed.
    bool processOne() {
        std::lock_guard<std::mutex> processing(processingMutex);
        bool startedBefore = false;
        if (!assemble(startedBefore)) return false;
        const bool consumerStarted = callback(sample, samplePoses, sampleTriggers);
        // Do not keep pooled frame sets and lidar samples until the next step.
        sample.frameSet.reset();
        sample.lidar.clear();
        // `started` goes from false to true once and never back, so after that the extra lock is
        // skipped.
        if (!startedBefore && consumerStarted) {
            std::lock_guard<std::mutex> lock(mutex);
            started = true;
        }
        return true;
    }

    // Under the mutex: may the earliest buffered IMU sample be released?
    bool isReady() const {
        const TimeHeap<ImuSample> &imu = imuSamples.items;
        // The second sample is needed for comparison: takeFrame and takeMagnetometer ask whether
        // the next IMU sample is closer.
        if (imu.size() < 2) return false;
        if (settings.imuBeforeFirstFrame && acceptedFrameCount == 0) return true;
        // Holding samples back gives late ones time to be sorted in. With a buffer of 0.10 s and
        // the newest sample at 5.00, one at 4.95 waits and one at 4.85 may go.
        if (imu.top().time > lastImuTime - double(settings.imuBufferSeconds)) return false;
        if (!settings.useCameraFrames) return true;
        // A full buffer is released without waiting for a frame, so a stalled camera cannot hold
        // up the IMU stream.
        if (settings.sampleQueueSize != 0 && imu.size() >= settings.sampleQueueSize) return true;
        if (frames.empty()) return false;
        // Waits until the IMU stream has reached the oldest frame, otherwise samples could pass
        // before that frame's nearest one is known.
        return lastImuTime >= frames[0]->inputTime - frameTimeOffset;
    }

    bool assemble(bool &startedBefore) {
        std::lock_guard<std::mutex> lock(mutex);
        samplePoses.clear();
        sampleTriggers.clear();
        startedBefore = started;
        if (processor) {
            std::function<void()> pending = std::move(processor);
            // A moved-from std::function has an unspecified value, so the slot is emptied
            // explicitly; setProcessor waits for exactly that.
            processor = nullptr;
            // Counted before the function runs, yet a waiter cannot see it early, because the
            // mutex stays held until the function has returned. For the same reason the function
            // must not call methods of this object that lock the mutex.
            ++processorsRun;
            pending();
        }
        if (!isReady()) return false;

        TimeHeap<ImuSample> &imu = imuSamples.items;
        if (settings.sampleQueueSize != 0 && imu.size() >= settings.sampleQueueSize &&
            imuBufferFull.countAndCheck(settings.sampleQueueSize))
            util::warn("IMU buffer max size exceeded, not waiting for more frames");

        sample.clear();
        sample.imu = imu.top();
        // Popped before the matching below, so that the top of the heap is then the next IMU
        // sample, the one takeMagnetometer and takeFrame compare with.
        imu.pop();
        const double t = sample.imu.time;
        const double window = settings.sampleSyncWindowSeconds;

        takeMatching(altitudes.items, sample.altitude, t, window);
        takeMatching(headings.items, sample.heading, t, window);
        takeMatching(speeds.items, sample.speed, t, window);
        takeMatching(barometers.items, sample.barometer, t, window);
        takeMagnetometer(t, window);
        const bool frameJoined = takeFrame(t);
        // Lidar samples are delivered only along with a frame; until one joins they stay in their
        // queue, subject to its limit.
        if (frameJoined) takeLidar(t);
        takeMatching(velocities.items, sample.velocity, t, window);
        takeWindow(poses.items, samplePoses, t, window);
        // Triggers stay queued until the consumer has started; the first pass after that discards
        // those already older than the window.
        if (started) takeWindow(triggers.items, sampleTriggers, t, window);
        if (settings.frameRateLimiter && frameJoined) processedFrames.push(t);
        return true;
    }

    void takeMagnetometer(double t, double window) {
        util::RingDeque<MagnetometerSample> &queue = magnetometers.items;
        // Skips ahead while the second sample is at least as close. With t = 10.00 and samples at
        // 9.90, 9.98 and 10.05, the first goes (0.10 against 0.02) and 9.98 stays (0.02 against
        // 0.05).
        while (queue.size() > 1 && queue[0].time < t && std::abs(queue[0].time - t) >= std::abs(queue[1].time - t)) {
            if (queue[0].time < t - window && laggingMagnetometer.countAndCheck())
                util::warn("Discarded magnetometer sample count is %zu. Magnetometer is lagging over %.2fs behind IMU.",
                           std::size_t(laggingMagnetometer.value()), window);
            queue.popFront();
        }
        if (queue.empty()) return;
        const double s = queue[0].time;
        const double distance = std::abs(s - t);
        const TimeHeap<ImuSample> &imu = imuSamples.items;
        // A sample on either side of t qualifies, but it is left for the next IMU sample if that
        // one is strictly closer. A tie goes to the current sample, the opposite of takeFrame.
        if (distance < window && (imu.empty() || std::abs(s - imu.top().time) >= distance)) {
            sample.magnetometer = queue[0];
            queue.popFront();
        }
    }

    // The oldest frame set joins the IMU sample at t when no later buffered
    // IMU sample is closer to it (on a tie it waits for the later one).
    bool takeFrame(double t) {
        if (frames.empty()) return false;
        const double f = frames[0]->inputTime - frameTimeOffset;
        const TimeHeap<ImuSample> &imu = imuSamples.items;
        // With t = 10.000 and the next IMU sample at 10.005, a frame at 10.002 joins now and one
        // at 10.004 waits. No maximum distance applies, so an overdue frame still joins.
        if (!imu.empty() && !(std::abs(f - imu.top().time) > std::abs(f - t))) return false;
        frames[0]->time = f;
        sample.frameSet = std::move(frames[0]);
        frames.popFront();
        return true;
    }

    void takeLidar(double t) {
        lidars.items.retain([&](const std::shared_ptr<util::LidarSample> &lidar) {
            // A null pointer gets an infinitely old time, so it is removed with a warning instead
            // of being dereferenced.
            const double s = lidar ? lidar->time : -std::numeric_limits<double>::infinity();
            if (s > t) return true;
            // At t = 10 a sample from 7.5 is delivered and one from 6.9 is discarded; either way
            // it leaves the queue.
            if (lidar && t <= s + LIDAR_MAX_AGE_SECONDS)
                sample.lidar.push_back(lidar);
            else
                util::warn("discarding lidar sample at %f", s);
            return false;
        });
    }

    // Keeps the oldest queued set and every second one after it.
    void thinFrameQueue(double newestFrameTime) {
        std::size_t position = 0;
        frames.retain([&position](const std::shared_ptr<tracker::FrameSet> &) { return position++ % 2 == 0; });
        // `position` has counted each visited set and so equals the former size. Of five sets,
        // positions 0, 2 and 4 stay and two are dropped; a lone set is kept and nothing is
        // reported.
        const int dropped = static_cast<int>(position - frames.size());
        if (dropped == 0) return;
        std::string cause;
        const double ahead = (frames[0]->inputTime - frameTimeOffset) - lastImuTime;
        const double imuAhead = lastImuTime - (newestFrameTime - frameTimeOffset);
        // Tested first because lastImuTime is still 0 without IMU input, which makes both
        // differences meaningless.
        if (!imuReceived) {
            cause = "Cause: No IMU input (no IMU sample has arrived, or every one was refused)";
        } else if (ahead > FRAMES_AHEAD_OF_IMU_SECONDS) {
            cause = util::formatMessage("Likely cause: Frames are ahead of IMU by %.4fs", ahead);
        } else if (imuAhead > IMU_AHEAD_OF_FRAMES_SECONDS) {
            cause = util::formatMessage("Cause: IMU samples run %.4fs ahead of the newest frame: frames and IMU "
                                        "samples must be given in time order",
                                        imuAhead);
        } else {
            cause = "Likely cause: VIO is running too slow (To check CPU use, set parameter "
                    "systemMetricsRecordIntervalSeconds: 10)";
            // Only this cause is counted, and checkInputTooFast stays silent until it has occurred
            // at least once.
            ++slowFrameDropEvents;
        }
        frameDrops.report(util::formatMessage("Dropping %d frames! %s", dropped, cause.c_str()));
    }

    void checkInputTooFast(double t) {
        if (slowFrameDropEvents == 0 || tooFastWarned || acceptedFrameCount % 5 != 0) return;
        const double inputSpan = t - firstFrameTime;
        if (inputSpan < 10.0) return;
        const double wallSpan = steadySeconds() - firstFrameWallTime;
        // For example, 30 s of input fed in 12 s of wall time gives a ratio of 2.5 and triggers
        // the one-time advice.
        if (wallSpan > 0 && inputSpan / wallSpan > 2) {
            util::warn("Data is likely being input too fast to VIO (ratio %.2f), causing frames to be dropped.",
                       inputSpan / wallSpan);
            util::warn("  If you are playing back data from the disk, please add delay between inputs, or set the "
                       "parameter `blockingReplay: True` or `vioThread: False` to make VIO API calls blocking.");
            tooFastWarned = true;
        }
    }

    void limitFrameRate(double t, std::int32_t runningIndex) {
        incomingFrames.push(t);
        if (frames.size() <= 2) return;
        const float incomingRate = incomingFrames.rate();
        const float processedRate = processedFrames.rate();
        // Also returns while either rate is zero or NaN, which keeps the division below
        // meaningful.
        if (!(incomingRate > 0 && processedRate > 0)) return;
        // The share of frames to drop, raised by a tenth. At 30 incoming and 20 processed it is
        // about 0.37, whose inverse 2.7 rounds up to a stride of 3, so every third accepted frame
        // pushes out the oldest queued one.
        const float excess = 1.1f * (1.0f - processedRate / incomingRate);
        if (!(excess > 0)) return;
        const auto stride = static_cast<std::int64_t>(std::ceil(1.0f / excess));
        if (stride > 0 && runningIndex % stride == 0) {
            frames.popFront();
            limiterDrops.report("Dropping frames! VIO is running too slow or data is being input too fast. (warning "
                                "from frame rate limiter)");
        }
    }

    // A constant copy, which lets both threads read the settings without a lock.
    const ControlSettings settings;
    const Callback callback;

    std::mutex mutex;
    bool stop = false;
    bool started = false;
    std::function<void()> processor;
    std::uint64_t processorsInstalled = 0;
    std::uint64_t processorsRun = 0;
    bool failed = false;
    std::string failure;

    double frameTimeOffset = 0.0;
    std::uint64_t acceptedFrameCount = 0;
    bool imuReceived = false;
    double lastImuTime = 0.0;
    bool tooFastWarned = false;
    bool nonMonotonicWarned = false; // shared by frames and IMU
    // Frame drops whose only explanation is a slow engine.
    std::uint64_t slowFrameDropEvents = 0;
    double firstFrameTime = -1.0;
    double firstFrameWallTime = -1.0;
    // Minus infinity lets the first frame pass the order check whatever its finite time, even a
    // negative one.
    double lastFrameTime = -std::numeric_limits<double>::infinity();

    GrowingWarningCount duplicateFrames{10};
    GrowingWarningCount duplicateImu{50};
    GrowingWarningCount laggingMagnetometer{10};
    DropCount imuBufferFull;
    util::CappedWarning imuGaps{"large time gaps between IMU samples"};
    util::CappedWarning frameDrops{"frame drops"};
    util::CappedWarning limiterDrops{"frame-rate limiter drops"};
    std::unique_ptr<TimeUnitCheck> frameTimeUnits =
        TimeUnitCheck::build("Frames", FASTEST_FRAME_STEP, SLOWEST_FRAME_STEP);

    BoundedQueue<BarometerSample> barometers;
    BoundedQueue<MagnetometerSample> magnetometers;
    BoundedQueue<std::shared_ptr<util::LidarSample>> lidars;
    BoundedQueue<AltitudeSample> altitudes;
    BoundedQueue<HeadingSample> headings;
    BoundedQueue<SpeedSample> speeds;
    BoundedQueue<VelocitySample> velocities;
    // Not a Bounded queue: addFrame thins it or blocks when full, rather than dropping just the
    // oldest entry.
    util::RingDeque<std::shared_ptr<tracker::FrameSet>> frames;
    Eigen::Vector3d worldMagneticField = Eigen::Vector3d::Zero();
    BoundedHeap<Trigger> triggers;
    BoundedHeap<slam::PoseSampleMaybeWgs> poses;
    BoundedHeap<ImuSample> imuSamples;

    util::RingBuffer incomingFrames;
    util::RingBuffer processedFrames;

    // The sample being handed to the callback and its two lists.
    std::mutex processingMutex;
    // Members rather than locals, reused from step to step; the callback sees them only while
    // processingMutex is held.
    SyncedSample sample;
    std::vector<slam::PoseSampleMaybeWgs> samplePoses;
    std::vector<Trigger> sampleTriggers;

    // Set only in the constructor, so joinable() can be tested without the mutex.
    std::thread worker;
};

} // namespace

SampleSync::~SampleSync() = default;

std::unique_ptr<SampleSync> SampleSync::build(const Parameters &parameters, Callback callback) {
    return build(ControlSettings::fromParameters(parameters), std::move(callback));
}

std::unique_ptr<SampleSync> SampleSync::build(const ControlSettings &settings, Callback callback) {
    return std::make_unique<SampleSyncImplementation>(settings, std::move(callback));
}

} // namespace odometry
