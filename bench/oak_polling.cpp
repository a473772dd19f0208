// The camera plug-in's device polling on the fake `depthai` device, stereo
// images at 30 frames per second with IMU packets at 500 Hz (one IMU message
// per frame interval):
// - one polling pass (an IMU message and a frame group into the engine)
//   against the bare pybind11 reads of the same messages; counters: Python
//   calls and heap allocations per pass;
// - a running session fed in real time from another thread: the delay from
//   a message entering its queue to its engine call (p50, p99) and the CPU
//   the polling thread takes while the device sends nothing.
// The engine is a double that only counts and times its inputs.

#include <benchmark/benchmark.h>

#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_polling.h"
#include "oak/session/recording_vio.h"
#include "session_engine.h"
#include "support/allocation_counting.h"
#include "support/fake_depthai.h"

namespace bench_oak_polling {

namespace {

namespace py = pybind11;
using orvanta::daiPlugin::Configuration;
using orvanta::daiPlugin::DevicePoller;

constexpr int WIDTH = 640;
constexpr int HEIGHT = 400;
constexpr double FRAME_INTERVAL = 1.0 / 30.0;
constexpr int PACKETS_PER_FRAME = 17; // 500 Hz
constexpr int PASSES_PER_FILL = 256;

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Counts the inputs and keeps the time each frame reached it.
class TimingVio : public oak_test::RecordingVio {
public:
    void addAcc(double, const orvanta::Vector3d &) override { ++imuSamples; }
    void addGyro(double, const orvanta::Vector3d &) override { ++imuSamples; }
    void addStereoFrame(double t, int, int, const std::uint8_t *, const std::uint8_t *, orvanta::ColorFormat,
                        int) override {
        std::lock_guard<std::mutex> lock(mutex);
        delays.push_back(steadySeconds() - t);
    }

    std::atomic<long> imuSamples{0};
    std::mutex mutex;
    std::vector<double> delays;
};

struct FakeStereoDevice {
    py::module_ depthai = test_support::fakeDepthai();
    py::module_ fake = py::module_::import("fake_oak");
    py::object device = fake.attr("oak_d")();
    py::array_t<std::uint8_t> pixels{WIDTH * HEIGHT};
    int next = 0;

    py::object queue(const char *stream) {
        py::object q = device.attr("getOutputQueue")(std::string("orvanta_") + stream, 50, false);
        q.attr("log") = false;
        return q;
    }

    // One frame interval: its IMU message and the stereo pair, at time t
    // (default: the next frame's device time).
    void push(double t = -1.0) {
        const int number = next++;
        if (t < 0) t = number * FRAME_INTERVAL;
        py::list packets;
        for (int i = 0; i < PACKETS_PER_FRAME; ++i) {
            const double s = t - (PACKETS_PER_FRAME - 1 - i) * 0.002;
            packets.append(py::make_tuple(s, py::make_tuple(0.1, 9.8, 0.2), s, py::make_tuple(0.01, 0.02, 0.03)));
        }
        queue("imu").attr("push")(fake.attr("imu")(packets));
        for (const char *stream : {"primary", "secondary"}) {
            queue(stream).attr("push")(depthai.attr("ImgFrameMessage")(t, number, 0.0, WIDTH, HEIGHT, "RAW8", pixels));
        }
    }
};

Configuration stereoImages() {
    Configuration configuration;
    configuration.useFeatureTracker = false;
    configuration.useSlam = false;
    return configuration;
}

void countPass(benchmark::State &state, FakeStereoDevice &device, const std::function<void()> &onePass) {
    device.depthai.attr("COUNTS").attr("clear")();
    device.depthai.attr("COUNTING") = true;
    onePass();
    device.depthai.attr("COUNTING") = false;
    py::dict counts = device.depthai.attr("COUNTS");
    double calls = 0;
    for (const auto item : counts) calls += item.second.cast<double>();
    // Each timestamp and exposure is read with one more call, total_seconds,
    // that the fake cannot count.
    for (const char *timed : {"getTimestampDevice", "getExposureTime"}) {
        if (counts.contains(timed)) calls += counts[timed].cast<double>();
    }
    state.counters["python_calls_per_pass"] = calls;
    allocation_counting::start();
    onePass();
    state.counters["allocations_per_pass"] = static_cast<double>(allocation_counting::stop());
}

template <class OnePass>
void runPasses(benchmark::State &state, FakeStereoDevice &device, OnePass &onePass) {
    for (int i = 0; i < PASSES_PER_FILL; ++i) device.push();
    int left = PASSES_PER_FILL;
    countPass(state, device, onePass);
    left -= 2;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            for (int i = 0; i < PASSES_PER_FILL; ++i) device.push();
            left = PASSES_PER_FILL;
            state.ResumeTiming();
        }
        onePass();
        --left;
    }
}

void BM_PollingPass(benchmark::State &state) {
    FakeStereoDevice device;
    const Configuration configuration = stereoImages();
    orvanta::daiPlugin::Hooks hooks;
    auto sync = orvanta::daiPlugin::internal::QueueSync::create(device.device, 0.01);
    sync->addFrameQueue("primary", 8, false);
    sync->addFrameQueue("secondary", 8, false);
    const py::object imuQueue = device.queue("imu");
    TimingVio engine;
    DevicePoller poller(configuration, hooks, DevicePoller::Sizes{{WIDTH, HEIGHT}, {WIDTH, HEIGHT}, 0.001}, *sync,
                        imuQueue, engine);
    auto onePass = [&] {
        const bool imu = poller.pollImu();
        const bool frames = poller.pollFrames();
        benchmark::DoNotOptimize(imu && frames);
    };
    runPasses(state, device, onePass);
}
BENCHMARK(BM_PollingPass);

// The same messages read with bare pybind11 calls: what any poller pays.
void BM_BareMessageReads(benchmark::State &state) {
    FakeStereoDevice device;
    const py::object imuQueue = device.queue("imu");
    const py::object frameQueues[] = {device.queue("primary"), device.queue("secondary")};
    double sum = 0;
    auto onePass = [&] {
        if (imuQueue.attr("has")().cast<bool>()) {
            const py::object message = imuQueue.attr("get")();
            for (const py::handle packet : message.attr("packets")) {
                for (const char *report : {"acceleroMeter", "gyroscope"}) {
                    const py::object r = packet.attr(report);
                    sum += r.attr("getTimestampDevice")().attr("total_seconds")().cast<double>() +
                           r.attr("x").cast<float>() + r.attr("y").cast<float>() + r.attr("z").cast<float>();
                }
            }
        }
        for (const py::object &q : frameQueues) {
            if (!q.attr("has")().cast<bool>()) continue;
            const py::object message = q.attr("get")();
            sum += message.attr("getTimestampDevice")().attr("total_seconds")().cast<double>() +
                   message.attr("getExposureTime")().attr("total_seconds")().cast<double>() +
                   message.attr("getWidth")().cast<int>() + message.attr("getHeight")().cast<int>() +
                   message.attr("getType")().attr("name").cast<std::string>().size() +
                   message.attr("getSequenceNum")().cast<double>();
            const auto data = py::array_t<std::uint8_t>::ensure(message.attr("getData")());
            sum += data.data()[0];
        }
    };
    runPasses(state, device, onePass);
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_BareMessageReads);

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Two seconds of a live device, then half a second of silence.
void BM_SessionDelayAndIdleCpu(benchmark::State &state) {
    FakeStereoDevice device;
    TimingVio *engine = nullptr;
    orvanta::daiPlugin::internal::setEngineFactory([&](const orvanta::daiPlugin::internal::EngineSettings &) {
        auto made = std::make_unique<TimingVio>();
        engine = made.get();
        return made;
    });
    orvanta::daiPlugin::Pipeline pipeline(device.depthai.attr("Pipeline")(), stereoImages());
    for (auto _ : state) {
        auto session = pipeline.startSession(device.device);
        {
            py::gil_scoped_release release;
            std::thread producer([&] {
                const double start = steadySeconds();
                for (int i = 0; i < 60; ++i) {
                    const double due = start + i * FRAME_INTERVAL;
                    while (steadySeconds() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
                    py::gil_scoped_acquire lock;
                    // Device time is the time of entering the queue.
                    device.push(steadySeconds());
                }
            });
            producer.join();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const double cpuStart = processCpuSeconds();
            const double wallStart = steadySeconds();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            state.counters["idle_cpu_percent"] =
                100.0 * (processCpuSeconds() - cpuStart) / (steadySeconds() - wallStart);
        }
        session->close();
        std::lock_guard<std::mutex> lock(engine->mutex);
        state.counters["delay_p50_us"] = 1e6 * percentile(engine->delays, 0.5);
        state.counters["delay_p99_us"] = 1e6 * percentile(engine->delays, 0.99);
        state.counters["frames"] = static_cast<double>(engine->delays.size());
    }
    orvanta::daiPlugin::internal::setEngineFactory(nullptr);
}
BENCHMARK(BM_SessionDelayAndIdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_oak_polling
