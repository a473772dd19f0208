// The asynchronous SLAM over the classic pipeline on the generated walk: the
// inline and worker modes, the lazily built pipeline and its debug
// publisher, shutdown with queued inputs, the pools of results, a failing
// step on the worker and the worker's CPU list.

#include "slam/map/map_file.h"
#include "slam/pipeline/async_slam.h"
#include "slam/pipeline/mapper.h"

#include "slam/pipeline/pipeline_walk.h"
#include "support/exception_message.h"
#include "support/recording_debug_publisher.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using AsyncResultPointer = std::shared_ptr<slam::Slam::AsyncResult>;

// A door the worker waits at inside a step until the test opens it.
class StepGate {
public:
    // The arrival is counted before the wait, so waitForArrivals sees a worker that is still held.
    // A permit given beforehand is used at once: after admit(1) the next caller passes without
    // blocking and the one after it waits.
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrivals;
        changed.notify_all();
        changed.wait(lock, [this] { return permits > 0; });
        // Each pass uses up one permit until the count stands at UNLIMITED, where it stays. With
        // one permit left over, admitAll gives UNLIMITED + 1; one pass brings it down to UNLIMITED
        // and it sinks no further.
        if (permits != UNLIMITED) --permits;
    }
    void admit(int count) {
        std::lock_guard<std::mutex> lock(mutex);
        permits += count;
        changed.notify_all();
    }
    void admitAll() { admit(UNLIMITED); }
    // Arrivals are never counted down, so `count` is the total since the gate was made, not the
    // number of threads waiting now.
    void waitForArrivals(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return arrivals >= count; });
    }
    int arrived() {
        std::lock_guard<std::mutex> lock(mutex);
        return arrivals;
    }

private:
    // Half the largest int, so that adding it to permits already there does not overflow: two
    // calls of admitAll give 2147483646, still within range.
    static constexpr int UNLIMITED = std::numeric_limits<int>::max() / 2;
    std::mutex mutex;
    std::condition_variable changed;
    int permits = 0;
    int arrivals = 0;
};

// Holds every step at its map view, which the pipeline publishes once per step.
class GatedDebugPublisher : public test::RecordingDebugPublisher {
public:
    void beginMapView() override {
        // Waiting comes before the recording, so the base class sees a view only once its step has
        // been let through.
        gate.pass();
        RecordingDebugPublisher::beginMapView();
    }
    StepGate gate;
};

class NullMapper : public slam::Mapper {
public:
    void addKeyFrame(const slam::Map &, const slam::KeyFrame &, const tracker::FrameSet &,
                     std::shared_ptr<const reconstruction::KeyFrameRecord>) override {}
    void updateKeyFrames(const slam::Map &, const reconstruction::MapRecord &) override {}
    void setMesh(std::shared_ptr<const reconstruction::Mesh>) override {}
    void triggerCallback(bool) override {}
    void waitForFinalOutput() override {}
};

// Lists the calling thread's affinity mask in ascending order, so it has to run on the thread
// being asked about, and back() is the highest CPU that thread may use.
std::vector<int> cpusOfThisThread() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    pthread_getaffinity_np(pthread_self(), sizeof(cpus), &cpus);
    std::vector<int> list;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &cpus)) list.push_back(i);
    }
    return list;
}

bool isReady(const AsyncResultPointer &asyncResult) {
    // A wait of zero seconds only polls. It does not consume the future, so get() can still
    // follow.
    return asyncResult->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class AsyncSlamOnWalk : public test::PipelineOnWalk {
protected:
    odometry::Parameters parametersWith(bool workerThread) const {
        odometry::Parameters p = parameters();
        p.slam.asyncSlam = workerThread;
        return p;
    }

    std::shared_ptr<slam::Slam::Input> input(std::size_t index, std::size_t previous) const {
        return std::make_shared<slam::Slam::Input>(test::walkInput(*walk, index, previous));
    }

    // Destroys the object on a thread of its own while the worker is held
    // in a step; the held step is let go once `queued`, an input behind it,
    // has been discarded, so that no queued input can be taken.
    static void destroyWhileHeld(std::unique_ptr<slam::Slam> &slam, StepGate &gate, const AsyncResultPointer &queued) {
        std::thread destroying([&] { slam.reset(); });
        // The queued future can become ready here only by being failed, since the worker is still
        // held in the step before it. Opening the gate earlier would let the worker take that
        // input.
        queued->future.wait();
        gate.admitAll();
        destroying.join();
    }
};

TEST_F(AsyncSlamOnWalk, InlineTheResultIsReadyOnReturnAndTheWorkerRunsStepsOnItsOwnThread) {
    for (const bool workerThread : {false, true}) {
        SCOPED_TRACE(workerThread);
        std::set<std::thread::id> buildingThreads;
        slam::SlamParts parts = doubles.parts();
        // `inner` is initialised before the assignment replaces the builder, so it holds the
        // original one and the wrapper does not call itself. Building the pose optimiser serves as
        // the probe for the thread the pipeline is built on.
        parts.buildPoseOptimizer = [&, inner = parts.buildPoseOptimizer](const odometry::Parameters &p) {
            buildingThreads.insert(std::this_thread::get_id());
            return inner(p);
        };
        auto slam = slam::AsyncSlam::build(parametersWith(workerThread), parts, false);
        const AsyncResultPointer first = slam->process(input(0, 0));
        // Only the inline mode promises this. With a worker the future may or may not be ready
        // yet, so nothing is checked for it.
        if (!workerThread) EXPECT_TRUE(isReady(first));
        const std::shared_ptr<slam::Slam::Result> result = first->future.get();
        ASSERT_TRUE(result);
        ASSERT_FALSE(result->poses.empty());
        EXPECT_EQ(result->poses.front().frameNumber, walk->frames[0].number);
        // Reading the set without a lock is fine here: the worker wrote to it before it fulfilled
        // the future that get() has waited for.
        ASSERT_EQ(buildingThreads.size(), 1u);
        EXPECT_EQ(*buildingThreads.begin() == std::this_thread::get_id(), !workerThread);
    }
}

TEST_F(AsyncSlamOnWalk, TheFirstInputBuildsThePipelineWithThePublisherSetBeforeIt) {
    std::vector<const tracker::FrameSet *> mapperFrameSets;
    slam::SlamParts parts = doubles.parts();
    parts.buildMapper = [&](const tracker::FrameSet &firstFrameSet) {
        mapperFrameSets.push_back(&firstFrameSet);
        return std::make_unique<NullMapper>();
    };
    auto slam = slam::AsyncSlam::build(parametersWith(true), parts, true);
    // Building SLAM alone has not asked for a mapper; the first input supplies the frame set it is
    // built with.
    EXPECT_TRUE(mapperFrameSets.empty());

    GatedDebugPublisher before;
    test::RecordingDebugPublisher after;
    slam->setDebugPublisher(&before);
    const std::shared_ptr<slam::Slam::Input> first = input(0, 0);
    const AsyncResultPointer firstResult = slam->process(first);
    // Set while the first input is still in its step.
    slam->setDebugPublisher(&after);
    before.gate.admitAll();
    firstResult->future.get();
    const AsyncResultPointer second = slam->process(input(8, 0));
    second->future.get();

    ASSERT_EQ(mapperFrameSets.size(), 1u);
    // The addresses are compared, so the mapper must have been given the first input's own frame
    // set and not a copy of it.
    EXPECT_EQ(mapperFrameSets[0], first->frameSet.get());
    // Both steps opened their view on the publisher that was set before the first input; the later
    // one was never asked for anything.
    EXPECT_EQ(before.beginCalls, 2);
    EXPECT_EQ(after.mapViewCalls, 0);
    EXPECT_TRUE(after.askedChannels.empty());
}

TEST_F(AsyncSlamOnWalk, DestructionProcessesNoQueuedInputFailsTheirFuturesAndStillSavesTheMap) {
    ScratchFolder folder;
    odometry::Parameters p = parametersWith(true);
    p.slam.redundancyDistance = 0.0f;
    p.slam.finalRemoveNewestKeyFrames = 0;
    p.slam.mapSavePath = folder.file("map.bin");
    auto slam = slam::AsyncSlam::build(p, doubles.parts(), false);
    GatedDebugPublisher publisher;
    slam->setDebugPublisher(&publisher);
    std::vector<AsyncResultPointer> results;
    for (std::size_t index : {0, 8, 16}) results.push_back(slam->process(input(index, index)));
    // Without this wait the destruction could begin before the worker has taken the first input,
    // which would then be discarded like the others and leave results[0] with an error.
    publisher.gate.waitForArrivals(1);
    destroyWhileHeld(slam, publisher.gate, results[1]);

    // The step under way finished; the queued ones were never taken.
    EXPECT_EQ(publisher.gate.arrived(), 1);
    EXPECT_EQ(results[0]->future.get()->poses.front().frameNumber, walk->frames[0].number);
    for (std::size_t i : {1, 2}) {
        EXPECT_EQ(errorOf([&] { results[i]->future.get(); }),
                  "Orvanta error: SLAM was shut down before this input was processed.");
    }
    const auto map = slam::Map::build();
    slam::loadMap(*map, p.slam.mapSavePath, false);
    // One step ran and one key frame is in the file, so the save at shutdown happened and the two
    // queued inputs added nothing.
    EXPECT_EQ(map->keyFrameCount(), 1u);
}

TEST_F(AsyncSlamOnWalk, AHundredHeldResultsRefuseTheNextInputUntilOneIsReleased) {
    auto slam = slam::AsyncSlam::build(parametersWith(true), doubles.parts(), false);
    GatedDebugPublisher publisher;
    slam->setDebugPublisher(&publisher);
    const std::shared_ptr<slam::Slam::Input> same = input(0, 0);
    std::vector<AsyncResultPointer> held;
    // The worker is held in the first step, so none of the hundred finishes. One input can serve
    // for all of them because only the records that carry the results are being counted.
    for (int i = 0; i < 100; ++i) held.push_back(slam->process(same));
    EXPECT_EQ(errorOf([&] { slam->process(same); }),
              "Orvanta error: Allocator `SLAM async result store` reached max capacity: 100.");

    // The first step finishes; its record is free once the caller drops it.
    publisher.gate.admit(1);
    held[0]->future.get();
    // Finishing is not enough to free the record: held[0] still owns it, so a hundred are in use
    // as before.
    EXPECT_EQ(errorOf([&] { slam->process(same); }),
              "Orvanta error: Allocator `SLAM async result store` reached max capacity: 100.");
    // Kept for comparing addresses only; it is not dereferenced after the release.
    const slam::Slam::AsyncResult *released = held[0].get();
    held[0].reset();
    AsyncResultPointer again;
    ASSERT_NO_THROW(again = slam->process(same));
    // The same record, re-armed for the new input.
    EXPECT_EQ(again.get(), released);
    EXPECT_FALSE(isReady(again));
    // One permit was given, so the worker can have got no further than held[1]. held[2] is the
    // first input certain to be still queued; waiting on held[1] would hang, as its step is held
    // until that wait is over.
    destroyWhileHeld(slam, publisher.gate, held[2]);
}

TEST_F(AsyncSlamOnWalk, APooledResultIsReusedOnlyAfterTheCallerReleasedIt) {
    auto slam = slam::AsyncSlam::build(parametersWith(true), doubles.parts(), false);
    std::size_t previous = 0;
    std::size_t index = 0;
    // Waits for each step before giving the next input, so only one is under way. The indices run
    // 0, 3, 6 and so on with the previous ones 0, 0, 3; the 14 steps of this test end at index 39.
    auto next = [&] {
        const std::shared_ptr<slam::Slam::Result> result = slam->process(input(index, previous))->future.get();
        previous = index;
        index += 3;
        return result;
    };

    // Released at once: the pool's first five records serve every step.
    std::set<const slam::Slam::Result *> released;
    for (int step = 0; step < 8; ++step) released.insert(next().get());
    EXPECT_LE(released.size(), 5u);

    // Held: every step gets a record of its own and no later step touches it.
    std::vector<std::shared_ptr<slam::Slam::Result>> held;
    std::vector<int> frameNumbers;
    for (int step = 0; step < 6; ++step) {
        held.push_back(next());
        frameNumbers.push_back(held.back()->poses.front().frameNumber);
    }
    std::set<const slam::Slam::Result *> distinct;
    for (std::size_t i = 0; i < held.size(); ++i) {
        distinct.insert(held[i].get());
        EXPECT_EQ(held[i]->poses.front().frameNumber, frameNumbers[i]);
    }
    EXPECT_EQ(distinct.size(), held.size());
    // The frame numbers all differ, so a record overwritten by a later step could not have passed
    // the comparison above by chance.
    EXPECT_EQ(std::set<int>(frameNumbers.begin(), frameNumbers.end()).size(), frameNumbers.size());
}

// A failure on the worker reaches the failing input's future and those of the
// inputs queued behind it; SLAM then refuses every further input, and the
// process goes on.
TEST_F(AsyncSlamOnWalk, AFailingStepOnTheWorkerReachesTheFuturesAndStopsSlam) {
    struct Case {
        std::string name;
        // Called on the worker once the test has queued a second input.
        std::function<void(slam::SlamParts &)> breakParts;
        // `error` is the text both futures carry, unchanged from what was thrown; `stopped` is the
        // same text behind a prefix, thrown by later calls of process.
        std::string error;
        std::string stopped;
    };
    const std::vector<Case> cases = {
        {"missing part", [](slam::SlamParts &parts) { parts.buildLoopClosureOptimizer = nullptr; },
         "Orvanta error: The loop-closure optimizer is not available in this build.",
         "Orvanta error: SLAM stopped after an error: The loop-closure optimizer is not available in this build."},
        {"standard error",
         [](slam::SlamParts &parts) {
             parts.buildLoopClosureOptimizer =
                 [](slam::Deduplicator &, const odometry::Parameters &,
                    slam::DebugPublisher *) -> std::unique_ptr<slam::LoopClosureOptimizer> {
                 throw std::out_of_range("invalid map<K, T> key");
             };
         },
         "invalid map<K, T> key", "Orvanta error: SLAM stopped after an error: invalid map<K, T> key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StepGate gate;
        slam::SlamParts parts = doubles.parts();
        c.breakParts(parts);
        // The pose optimiser is built just before the loop-closure optimiser.
        parts.buildPoseOptimizer = [&gate, inner = parts.buildPoseOptimizer](const odometry::Parameters &p) {
            gate.pass();
            return inner(p);
        };
        auto slam = slam::AsyncSlam::build(parametersWith(true), parts, false);
        const AsyncResultPointer failing = slam->process(input(0, 0));
        // The gate keeps the worker from failing until this input is queued. Otherwise the step
        // could fail first, and this call would throw instead of returning a future.
        const AsyncResultPointer queued = slam->process(input(8, 0));
        gate.admitAll();
        EXPECT_EQ(errorOf([&] { failing->future.get(); }), c.error);
        EXPECT_EQ(errorOf([&] { queued->future.get(); }), c.error);
        // Called twice to show that the refusal lasts and is not used up by the first call that
        // reports it.
        for (int call = 0; call < 2; ++call) EXPECT_EQ(errorOf([&] { slam->process(input(16, 8)); }), c.stopped);
        EXPECT_NO_THROW(slam.reset());
    }
}

TEST_F(AsyncSlamOnWalk, InlineAFailingStepLeavesProcess) {
    slam::SlamParts parts = doubles.parts();
    parts.buildLoopClosureOptimizer = nullptr;
    auto slam = slam::AsyncSlam::build(parametersWith(false), parts, false);
    // With no worker in between, the exception comes straight out of process, so no future is
    // there to be asked.
    EXPECT_EQ(errorOf([&] { slam->process(input(0, 0)); }),
              "Orvanta error: The loop-closure optimizer is not available in this build.");
    EXPECT_EQ(errorOf([&] { slam->process(nullptr); }), "Orvanta error: No SLAM input given.");
}

TEST_F(AsyncSlamOnWalk, TheWorkerRunsOnTheCpusOfItsList) {
    // The test's own mask is the reference, not the machine's CPU count, since the process may be
    // confined to some of the CPUs.
    const std::vector<int> available = cpusOfThisThread();
    ASSERT_FALSE(available.empty());
    struct Case {
        std::string list;
        std::vector<int> cpus;
    };
    // An empty list leaves the worker with the mask it inherits. The other case takes a CPU that
    // is certainly permitted: with {0, 1, 2, 3} available, the list is "3" and the worker must
    // report {3}.
    const std::vector<Case> cases = {{"", available}, {std::to_string(available.back()), {available.back()}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        std::vector<int> workerCpus;
        slam::SlamParts parts = doubles.parts();
        parts.buildPoseOptimizer = [&, inner = parts.buildPoseOptimizer](const odometry::Parameters &p) {
            workerCpus = cpusOfThisThread();
            return inner(p);
        };
        odometry::Parameters p = parametersWith(true);
        p.core.slamCpuAffinity = c.list;
        auto slam = slam::AsyncSlam::build(p, parts, false);
        slam->process(input(0, 0))->future.get();
        EXPECT_EQ(workerCpus, c.cpus);
    }
    // The list binds the worker alone; the thread that built SLAM keeps its mask.
    EXPECT_EQ(cpusOfThisThread(), available);
}

// The worker applies its list before taking any input, so a refused list
// reaches either the first input's future or, once SLAM has stopped, the call.
TEST_F(AsyncSlamOnWalk, ACpuListTheSystemRefusesStopsSlam) {
    const std::string error = "Orvanta error: Cannot set CPU affinity to `1000`: Invalid argument";
    const std::string stopped = "Orvanta error: SLAM stopped after an error: Cannot set CPU affinity to `1000`: "
                                "Invalid argument";
    odometry::Parameters p = parametersWith(true);
    p.core.slamCpuAffinity = "1000";
    auto slam = slam::AsyncSlam::build(p, doubles.parts(), false);
    // Stays null if process throws, which tells the two permitted outcomes apart below.
    AsyncResultPointer first;
    const std::string firstCall = errorOf([&] { first = slam->process(input(0, 0)); });
    if (first) {
        EXPECT_EQ(errorOf([&] { first->future.get(); }), error);
    } else {
        EXPECT_EQ(firstCall, stopped);
    }
    // Whichever way the first call went, its error has been seen by now, so the worker has stopped
    // and only the prefixed message is possible.
    EXPECT_EQ(errorOf([&] { slam->process(input(8, 0)); }), stopped);
}

} // namespace
