#ifndef ORVANTA_API_OUTPUTS_OUTPUT_PROCESSOR_H
#define ORVANTA_API_OUTPUTS_OUTPUT_PROCESSOR_H

// Last stage of a session: hands VIO outputs and mapping outputs to the
// caller, by polling, on the processor's own delivery threads, or directly on
// the producing thread, as chosen once at construction.

#include <functional>
#include <memory>

namespace orvanta {
struct VioOutput;
namespace mapping {
struct MapperOutput;
}
} // namespace orvanta

namespace api {

// One mapping output in transit. The completion action runs when the task is
// destroyed (after delivery, when dropped, or with the queue), before the
// output is released.
struct MapperOutputTask {
    std::shared_ptr<const orvanta::mapping::MapperOutput> output;
    std::function<void()> onRelease;

    ~MapperOutputTask() {
        if (onRelease) onRelease();
    }
};

class OutputProcessor {
public:
    using OutputCallback = std::function<void(std::shared_ptr<const orvanta::VioOutput>)>;
    using MapperCallback = std::function<void(std::shared_ptr<const orvanta::mapping::MapperOutput>)>;

    // Closes the queues and joins the delivery threads; queued outputs are
    // released undelivered.
    virtual ~OutputProcessor();
    virtual void addMapperOutput(std::shared_ptr<MapperOutputTask> task) = 0;
    virtual void addOutput(std::shared_ptr<const orvanta::VioOutput> output) = 0;
    // Both callbacks can only be set before the first output of either kind.
    virtual void setOutputCallback(const OutputCallback &callback) = 0;
    virtual void setMapperCallback(const MapperCallback &callback) = 0;
    virtual bool hasMapperCallback() const = 0;
    // Also true once the processor is shutting down.
    virtual bool hasOutput() = 0;
    // The oldest queued output, or empty at once.
    virtual std::shared_ptr<const orvanta::VioOutput> getOutput() = 0;
    // Waits for an output; empty once the processor is shutting down.
    virtual std::shared_ptr<const orvanta::VioOutput> waitForOutput() = 0;
    // Closes the output queue: every wait, present or later, returns empty
    // and outputs added afterwards are dropped.
    virtual void endOutputWaits() = 0;

    // Queue sizes must be at least 1. Threads start here: one shared
    // "allOutput" thread, or "vioOutput" and "mapperOutput" threads when
    // separate (only "mapperOutput" when polling), none when not threaded.
    static std::unique_ptr<OutputProcessor> create(int outputQueueSize, int mapperOutputQueueSize,
                                                   bool dropOutputsWhenFull, bool separateOutputThreads,
                                                   bool threadedOutput, bool pollVioOutputs);
};

} // namespace api

#endif
