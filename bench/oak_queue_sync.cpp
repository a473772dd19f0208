// The camera plug-in's queue synchroniser: poll plus takeGroup per frame
// group of the default streams (depth, tracked features and the two
// key-frame candidate streams) on the fake `depthai` queues, against the bare
// has/get calls that fetch the same messages. Counters: Python calls per
// group (the methods the fake counts, plus one total_seconds per message) and
// heap allocations per group (C++ and Python's own malloc calls alike).

#include <benchmark/benchmark.h>

#include <pybind11/embed.h>

#include <functional>
#include <string>
#include <vector>

#include "queue_sync.h"
#include "support/allocation_counting.h"
#include "support/fake_depthai.h"

namespace bench_oak_queue_sync {

namespace {

namespace py = pybind11;
using orvanta::daiPlugin::internal::QueueSync;

constexpr int GROUPS_PER_FILL = 512;
const char *const FRAME_STREAMS[] = {"depth", "primaryScript", "secondaryScript"};

struct Device {
    py::module_ depthai = test_support::fakeDepthai();
    py::object device = depthai.attr("Device")();
    int nextGroup = 0;

    py::object queue(const char *stream) {
        py::object q = device.attr("getOutputQueue")(std::string("orvanta_") + stream, 20, false);
        q.attr("log") = false;
        return q;
    }

    // GROUPS_PER_FILL more groups, 1/30 s apart, in every queue.
    void fill() {
        for (int i = 0; i < GROUPS_PER_FILL; ++i, ++nextGroup) {
            const double t = nextGroup / 30.0;
            for (const char *stream : FRAME_STREAMS) {
                queue(stream).attr("push")(depthai.attr("ImgFrameMessage")(t, nextGroup));
            }
            queue("trackedFeatures")
                .attr("push")(depthai.attr("TrackedFeaturesMessage")(t, nextGroup, py::make_tuple(1, 2, 3)));
        }
    }
};

void countCalls(benchmark::State &state, Device &device, const std::function<void()> &oneGroup) {
    device.depthai.attr("COUNTS").attr("clear")();
    device.depthai.attr("COUNTING") = true;
    oneGroup();
    device.depthai.attr("COUNTING") = false;
    allocation_counting::start();
    oneGroup();
    state.counters["allocations_per_group"] = static_cast<double>(allocation_counting::stop());
    py::dict counts = device.depthai.attr("COUNTS");
    double calls = 0;
    for (const auto item : counts) calls += item.second.cast<double>();
    // total_seconds of each timestamp is a call the fake cannot count.
    if (counts.contains("getTimestampDevice")) calls += counts["getTimestampDevice"].cast<double>();
    state.counters["python_calls_per_group"] = calls;
}

// Counts the calls of two groups, then times one group per iteration,
// refilling the device's queues (untimed) whenever they run dry.
template <class OneGroup>
void runGroups(benchmark::State &state, Device &device, OneGroup &oneGroup) {
    device.fill();
    int left = GROUPS_PER_FILL;
    countCalls(state, device, oneGroup);
    left -= 2;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            device.fill();
            left = GROUPS_PER_FILL;
            state.ResumeTiming();
        }
        oneGroup();
        --left;
    }
}

void BM_QueueSyncPollTakeGroup(benchmark::State &state) {
    Device device;
    auto sync = QueueSync::create(device.device, 0.01);
    sync->addFrameQueue("depth", 20, false);
    sync->addFrameQueue("primaryScript", 8, true);
    sync->addFrameQueue("secondaryScript", 8, true);
    sync->addFeatureQueue("trackedFeatures", 20);
    auto oneGroup = [&] {
        while (!(sync->poll() && sync->isReady())) {
        }
        QueueSync::Group group = sync->takeGroup();
        benchmark::DoNotOptimize(group.frames.size());
    };
    runGroups(state, device, oneGroup);
}
BENCHMARK(BM_QueueSyncPollTakeGroup);

void BM_BareHasGet(benchmark::State &state) {
    Device device;
    std::vector<py::object> queues;
    for (const char *stream : {"depth", "primaryScript", "secondaryScript", "trackedFeatures"}) {
        queues.push_back(device.queue(stream));
    }
    auto oneGroup = [&] {
        for (const py::object &q : queues) {
            if (py::bool_(q.attr("has")())) benchmark::DoNotOptimize(q.attr("get")().ptr());
        }
    };
    runGroups(state, device, oneGroup);
}
BENCHMARK(BM_BareHasGet);

} // namespace

} // namespace bench_oak_queue_sync
