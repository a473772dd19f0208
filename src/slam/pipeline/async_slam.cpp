// The asynchronous SLAM: the queue, the worker and its failure, the pools of
// results, and the lazily built pipeline.

#include "slam/pipeline/async_slam.h"

#include "parameters/parameters.h"
#include "slam/pipeline/sync_slam_impl.h"
#include "util/base/error.h"
#include "util/base/error_text.h"
#include "util/containers/allocator.h"
#include "util/io/process.h"
#include "util/threads/thread_name.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace slam {
namespace {

class AsyncSlamImpl : public Slam {
public:
    AsyncSlamImpl(const odometry::Parameters &parameters, const SlamParts &parts, bool sessionHasMapperCallback)
        : parameters(parameters), parts(parts), settings(AsyncSlam::Settings::fromParameters(parameters)),
          sessionHasMapperCallback(sessionHasMapperCallback), asyncResultPool("SLAM async result store"),
          resultPool("SLAM result store") {
        if (settings.workerThread) worker = std::thread([this] { runWorker(); });
    }

    ~AsyncSlamImpl() override {
        if (!worker.joinable()) return;
        std::deque<Entry> discarded;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
            discarded.swap(queue);
        }
        wakeUp.notify_one();
        // A caller still waiting on one of these is told rather than left hanging.
        const std::exception_ptr shutDown = std::make_exception_ptr(
            std::runtime_error("Orvanta error: SLAM was shut down before this input was processed."));
        for (Entry &entry : discarded) fail(entry, shutDown);
        worker.join();
    }

    std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) override {
        if (!input) util::throwError("No SLAM input given.");
        if (!worker.joinable()) {
            Entry entry{std::move(input), handOut(), currentDebugPublisher()};
            std::shared_ptr<AsyncResult> asyncResult = entry.asyncResult;
            runStep(entry);
            return asyncResult;
        }
        std::shared_ptr<AsyncResult> asyncResult;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (failed) util::throwError("SLAM stopped after an error: %s", failure.c_str());
            asyncResult = handOut();
            queue.push_back({std::move(input), asyncResult, debugPublisher});
        }
        wakeUp.notify_one();
        return asyncResult;
    }

    void setDebugPublisher(DebugPublisher *publisher) override {
        std::lock_guard<std::mutex> lock(mutex);
        debugPublisher = publisher;
    }

private:
    struct Entry {
        std::shared_ptr<Input> input;
        std::shared_ptr<AsyncResult> asyncResult;
        // The publisher when the input came in: one set after the first
        // input never reaches the pipeline, even while that input waits.
        DebugPublisher *debugPublisher = nullptr;
    };

    std::shared_ptr<AsyncResult> handOut() {
        std::shared_ptr<AsyncResult> asyncResult = asyncResultPool.acquire();
        asyncResult->rearm();
        return asyncResult;
    }

    DebugPublisher *currentDebugPublisher() {
        std::lock_guard<std::mutex> lock(mutex);
        return debugPublisher;
    }

    void runStep(Entry &entry) {
        std::shared_ptr<Result> result = resultPool.acquire();
        if (!pipeline) {
            pipeline =
                SyncSlamImpl::build(parameters, *entry.input, sessionHasMapperCallback, entry.debugPublisher, parts);
        }
        pipeline->step(*entry.input, *result);
        std::promise<std::shared_ptr<Result>> promise = takePromise(entry);
        promise.set_value(std::move(result));
    }

    // The entry's promise; the entry lets go of the input and the pooled
    // record first, so that a caller woken by the future finds the record
    // free again once it drops its own pointer.
    static std::promise<std::shared_ptr<Result>> takePromise(Entry &entry) {
        std::promise<std::shared_ptr<Result>> promise = std::move(entry.asyncResult->promise);
        entry = Entry();
        return promise;
    }

    // The promise stays in the pooled record, so that the failure is released
    // on the caller's side (when the record is re-armed or the pools go):
    // the worker never frees an exception the caller may still be reading.
    static void fail(Entry &entry, const std::exception_ptr &error) {
        if (!entry.asyncResult) return;
        entry.asyncResult->promise.set_exception(error);
        entry = Entry();
    }

    static std::string messageOf(const std::exception_ptr &error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            return util::withoutErrorPrefix(e.what());
        } catch (...) {
            return "unknown failure on the SLAM worker";
        }
    }

    void runWorker() {
        Entry entry;
        try {
            util::setThreadName("SLAM");
            if (!settings.cpuAffinity.empty()) util::setCpuAffinity(settings.cpuAffinity);
            while (true) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    wakeUp.wait(lock, [this] { return stop || !queue.empty(); });
                    if (stop) return;
                    entry = std::move(queue.front());
                    queue.pop_front();
                }
                runStep(entry);
            }
        } catch (...) {
            stopAfter(std::current_exception(), entry);
        }
    }

    // Later calls are refused before any future is told, so that a caller
    // woken by the failure cannot queue an input nobody would take.
    void stopAfter(const std::exception_ptr &error, Entry &current) {
        std::deque<Entry> queued;
        {
            std::lock_guard<std::mutex> lock(mutex);
            failed = true;
            failure = messageOf(error);
            queued.swap(queue);
        }
        fail(current, error);
        for (Entry &entry : queued) fail(entry, error);
    }

    const odometry::Parameters parameters;
    const SlamParts parts;
    const AsyncSlam::Settings settings;
    const bool sessionHasMapperCallback;
    // Declared before the pools and the queue, so that it goes last and
    // saves the map after the worker has ended.
    std::unique_ptr<SyncSlam> pipeline;
    util::Allocator<AsyncResult> asyncResultPool;
    util::Allocator<Result> resultPool;

    // Guarded by the mutex: the publisher, the flags, the failure and the queue.
    std::mutex mutex;
    std::condition_variable wakeUp;
    DebugPublisher *debugPublisher = nullptr;
    bool stop = false;
    bool failed = false;
    std::string failure;
    std::deque<Entry> queue;
    std::thread worker;
};

} // namespace

AsyncSlam::Settings AsyncSlam::Settings::fromParameters(const odometry::Parameters &parameters) {
    Settings settings;
    settings.workerThread = parameters.slam.asyncSlam;
    settings.cpuAffinity = parameters.core.slamCpuAffinity;
    return settings;
}

std::unique_ptr<Slam> AsyncSlam::build(const odometry::Parameters &parameters, const SlamParts &parts,
                                       bool sessionHasMapperCallback) {
    return std::make_unique<AsyncSlamImpl>(parameters, parts, sessionHasMapperCallback);
}

} // namespace slam
