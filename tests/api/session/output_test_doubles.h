#ifndef ORVANTA_TESTS_SESSION_OUTPUT_TEST_DOUBLES_H
#define ORVANTA_TESTS_SESSION_OUTPUT_TEST_DOUBLES_H

#include "api/outputs/output_processor.h"
#include "orvanta/vio_output.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

// A VIO output told apart by its tag.
struct TaggedOutput : orvanta::VioOutput {
    explicit TaggedOutput(int value) { tag = value; }
    orvanta::CameraPose getCameraPose(int) const override { throw std::logic_error("no cameras"); }
};

inline std::shared_ptr<const orvanta::VioOutput> taggedOutput(int tag) { return std::make_shared<TaggedOutput>(tag); }

// Mapping outputs are opaque here: each test output is a distinct address
// kept alive by `keepAlive`, so callbacks can tell them apart by pointer.
class MapperOutputs {
public:
    explicit MapperOutputs(int count) : storage(std::make_shared<std::vector<int>>(count)) {}

    std::shared_ptr<const orvanta::mapping::MapperOutput> output(int index) const {
        return std::shared_ptr<const orvanta::mapping::MapperOutput>(
            storage, reinterpret_cast<const orvanta::mapping::MapperOutput *>(&(*storage)[index]));
    }

    int indexOf(const std::shared_ptr<const orvanta::mapping::MapperOutput> &output) const {
        return static_cast<int>(reinterpret_cast<const int *>(output.get()) - storage->data());
    }

    // A task whose completion action counts into `completed`.
    std::shared_ptr<api::MapperOutputTask> task(int index, std::atomic<int> &completed) const {
        auto task = std::make_shared<api::MapperOutputTask>();
        task->output = output(index);
        task->onRelease = [&completed] { ++completed; };
        return task;
    }

private:
    std::shared_ptr<std::vector<int>> storage;
};

#endif
