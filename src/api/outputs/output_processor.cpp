/*
 * Passes finished outputs from the producers to the client through two bounded queues, one for VIO
 * outputs and one for mapper outputs. Depending on the flags, callbacks run directly in the
 * producer's call, on one shared thread or on a thread per queue; in polling mode the client reads
 * VIO outputs itself. Callbacks have to be set before the first output is added, since the setters
 * throw afterwards. Closing a queue ends the loop that reads it, and the destructor relies on this
 * to join the threads.
 */
#include "api/outputs/output_processor.h"

#include "api/outputs/output_queue.h"
#include "parameters/parameter_ranges.h"
#include "util/base/error.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

namespace api {
namespace {

using VioEntry = std::shared_ptr<const orvanta::VioOutput>;
using MapperEntry = std::shared_ptr<MapperOutputTask>;

// A throwing callback must not end the host process from a delivery thread:
// report it and go on with the next output.
template <class Callback, class Value>
void deliverGuarded(const Callback &callback, const Value &value) {
    try {
        callback(value);
    } catch (const std::exception &error) {
        util::printError(error.what());
    } catch (...) {
        util::printError("unknown exception in an output callback");
    }
}

void checkQueueSize(const char *name, int size) {
    // Tested first, so the cast to unsigned below never sees a negative size.
    if (size < 1) util::throwError("`%s` must be at least 1, got %d.", name, size);
    if (static_cast<std::uint32_t>(size) > parameters::MAX_OUTPUT_QUEUE_SIZE) {
        util::throwError("`%s` must be at most %u, got %d.", name,
                         static_cast<unsigned>(parameters::MAX_OUTPUT_QUEUE_SIZE), size);
    }
}

// The shared thread waits on this class's condition variable for either queue, while separate
// threads and polling clients block inside the queue they read.
class OutputProcessorImpl : public OutputProcessor {
public:
    OutputProcessorImpl(int outputQueueSize, int mapperOutputQueueSize, bool dropOutputsWhenFull,
                        bool separateOutputThreads, bool threadedOutput, bool pollVioOutputs)
        : vioQueue(outputQueueSize, dropOutputsWhenFull), mapperQueue(mapperOutputQueueSize, dropOutputsWhenFull),
          separateThreads(separateOutputThreads), threaded(threadedOutput), polling(pollVioOutputs) {
        // Threads start in the body, when all members, including the mutex and condition declared
        // after them, exist. They run before callbacks are set, but look at a callback only once
        // they have taken an entry.
        if (!threaded) return;
        // Polling leaves out the VIO thread, which would take outputs away from the client, and
        // gives the mapper its own thread whatever separateOutputThreads says.
        if (polling || separateThreads) {
            secondThread = std::thread([this] { runMapperThread(); });
            if (!polling) firstThread = std::thread([this] { runVioThread(); });
        } else {
            firstThread = std::thread([this] { runSharedThread(); });
        }
    }

    ~OutputProcessorImpl() override {
        {
            // Closing under the mutex keeps the shared thread from missing the change between its
            // test and its wait. The lock must be released before the joins, because that thread
            // needs it to wake up.
            std::lock_guard<std::mutex> lock(mutex);
            vioQueue.close();
            mapperQueue.close();
            readable.notify_one();
        }
        if (firstThread.joinable()) firstThread.join();
        if (secondThread.joinable()) secondThread.join();
        // Cleared after the joins, as the delivery threads read the callbacks without a lock.
        mapperCallback = nullptr;
        outputCallback = nullptr;
    }

    void addMapperOutput(std::shared_ptr<MapperOutputTask> task) override {
        // Set even when no callback is registered, so adding an output closes the configuration
        // phase in any case.
        outputAdded = true;
        if (!mapperCallback) return;
        if (threaded) {
            if (mapperQueue.push(std::move(task))) {
                util::warn("Discarding mapper output! You are not reading outputs fast enough.");
            }
            notifySharedThread();
        } else {
            // Without threads the callback runs on the producer's thread and is not guarded, so an
            // exception from it reaches the caller.
            mapperCallback(task->output);
        }
    }

    void addOutput(std::shared_ptr<const orvanta::VioOutput> output) override {
        outputAdded = true;
        // Comes before the callback test because polling has no output callback. The queue is
        // filled here even when threadedOutput is off.
        if (polling) {
            if (vioQueue.push(std::move(output)) && vioQueue.capacity() > 1) {
                util::warn("Discarding output! You are not reading outputs fast enough. (polling)");
            }
            return;
        }
        if (!outputCallback) return;
        if (threaded) {
            // A one-entry queue discards as soon as the reader is one output behind, so discards
            // are reported just for larger ones.
            if (vioQueue.push(std::move(output)) && vioQueue.capacity() > 1) {
                util::warn("Discarding output! You are not reading outputs fast enough. (callback)");
            }
            notifySharedThread();
        } else {
            outputCallback(output);
        }
    }

    void setOutputCallback(const OutputCallback &callback) override {
        if (outputAdded) util::throwError("Output callback must be set before any processing.");
        if (polling) util::throwError("Output callback not supported with '-pollVioOutputs'");
        outputCallback = callback;
    }

    void setMapperCallback(const MapperCallback &callback) override {
        if (outputAdded) util::throwError("Mapper callback must be set before any processing.");
        mapperCallback = callback;
    }

    bool hasMapperCallback() const override { return static_cast<bool>(mapperCallback); }

    // A closed queue also counts as readable, so after endOutputWaits this may be true with
    // nothing left to fetch; callers must test the pointer they get.
    bool hasOutput() override { return vioQueue.isReadable(); }

    std::shared_ptr<const orvanta::VioOutput> getOutput() override { return vioQueue.tryPop(); }

    std::shared_ptr<const orvanta::VioOutput> waitForOutput() override { return vioQueue.pop(); }

    void endOutputWaits() override {
        std::lock_guard<std::mutex> lock(mutex);
        // Closes the VIO queue alone: waiting clients are released, while mapper outputs are still
        // delivered until destruction.
        vioQueue.close();
        readable.notify_one();
    }

private:
    // The shared thread waits on the processor condition; notifying it under
    // the processor mutex after the push means it cannot miss the entry
    // between its test and its wait.
    void notifySharedThread() {
        // Separate threads sleep in their own queue's pop and have no use for this condition.
        if (separateThreads) return;
        std::lock_guard<std::mutex> lock(mutex);
        readable.notify_one();
    }

    void deliverVio(const VioEntry &output) {
        if (outputCallback) deliverGuarded(outputCallback, output);
    }

    // The task (and with it the mapper's completion action) is released only
    // after the callback has returned.
    void deliverMapper(const MapperEntry &task) {
        if (mapperCallback) deliverGuarded(mapperCallback, task->output);
    }

    void runVioThread() {
        while (VioEntry output = vioQueue.pop()) deliverVio(output);
    }

    void runMapperThread() {
        while (MapperEntry task = mapperQueue.pop()) deliverMapper(task);
    }

    // Takes at most one entry from each queue per round, so a busy queue cannot starve the other.
    // The mutex is released before popping and delivering, which lets producers notify while a
    // callback is running.
    void runSharedThread() {
        bool vioOpen = true;
        bool mapperOpen = true;
        while (vioOpen || mapperOpen) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                // A queue already seen closed stays readable: waiting on it
                // again would spin.
                readable.wait(lock, [&] {
                    return (vioOpen && vioQueue.isReadable()) || (mapperOpen && mapperQueue.isReadable());
                });
            }
            if (vioOpen && vioQueue.isReadable()) {
                if (VioEntry output = vioQueue.pop()) {
                    deliverVio(output);
                } else {
                    // A readable queue that yields null has been closed. The loop goes on for the
                    // other queue and ends when both flags are false.
                    vioOpen = false;
                }
            }
            if (mapperOpen && mapperQueue.isReadable()) {
                if (MapperEntry task = mapperQueue.pop()) {
                    deliverMapper(task);
                } else {
                    mapperOpen = false;
                }
            }
        }
    }

    OutputQueue<VioEntry> vioQueue;
    OutputQueue<MapperEntry> mapperQueue;
    const bool separateThreads;
    const bool threaded;
    const bool polling;
    // Written by producers, read by the configuration calls on the caller's thread.
    std::atomic<bool> outputAdded{false};
    // Neither callback has a lock: they are written before the first output and again after the
    // threads have been joined.
    OutputCallback outputCallback;
    MapperCallback mapperCallback;
    std::thread firstThread;
    std::thread secondThread;
    // Ties pushes and closes to the condition variable; the pushes themselves happen outside it.
    std::mutex mutex;
    std::condition_variable readable;
};

} // namespace

OutputProcessor::~OutputProcessor() = default;

std::unique_ptr<OutputProcessor> OutputProcessor::create(int outputQueueSize, int mapperOutputQueueSize,
                                                         bool dropOutputsWhenFull, bool separateOutputThreads,
                                                         bool threadedOutput, bool pollVioOutputs) {
    // Both sizes are checked before construction, so a bad value throws before any queue or thread
    // exists.
    checkQueueSize("outputQueueSize", outputQueueSize);
    checkQueueSize("mapperOutputQueueSize", mapperOutputQueueSize);
    return std::make_unique<OutputProcessorImpl>(outputQueueSize, mapperOutputQueueSize, dropOutputsWhenFull,
                                                 separateOutputThreads, threadedOutput, pollVioOutputs);
}

} // namespace api
