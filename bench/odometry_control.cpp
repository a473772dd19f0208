// Throughput of the odometry's input stage: IMU stream pairing, sample
// synchronisation and the control's step with a back end that does nothing,
// fed 1 kHz IMU and 30 Hz stereo frame sets on the caller's thread. The
// reference moves the same samples through a std::deque and a
// std::priority_queue, the least any time-ordering stage has to do.
// One iteration is one IMU sample, so Time is the cost per IMU sample.
// Counter: heap allocations per IMU sample after warm-up (goal 0).

#include "odometry/control/control.h"
#include "odometry/control/control_parts.h"
#include "odometry/control/control_settings.h"
#include "odometry/control/sample_sync.h"
#include "odometry/records/back_end.h"
#include "parameters/parameters.h"
#include "tracker/frame/frame_set.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <queue>
#include <vector>

// Replaces malloc; after every system header.
#include "support/allocation_counting.h"

namespace bench_odometry_control {

namespace {

constexpr double IMU_PERIOD = 0.001;
constexpr int IMU_PER_FRAME = 33; // about 30 Hz
constexpr int WARM_UP_SAMPLES = 5000;

class NoOpBackEnd : public odometry::EkfBackEnd {
public:
    void connectDebugAPI(odometry::DebugAPI &) override {}
    std::string statusString() const override { return {}; }
    ProcessResult process(const odometry::SyncedSample &, const std::vector<slam::PoseSample> &,
                          const std::optional<util::GnssConverter> &, odometry::Output &) override {
        return NO_OUTPUT;
    }
    bool needsInitialState() const override { return false; }
    bool setInitialState(const InitialState &) override { return false; }
    void processTrigger(double, odometry::Output &, bool) override {}
    void setInitialPose(const InitialPose &) override {}
    double timeShift() const override { return 0.0; }
    int fusionReadiness() const override { return 2; }
    bool isGloballyAligned() const override { return false; }
    bool ignoresGlobalPoseInputs() const override { return false; }
    Eigen::Vector3d lastGoodPosition() const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector4d orientation() const override { return Eigen::Vector4d(1, 0, 0, 0); }
};

// Frame sets reused round robin, as the session's pool does.
class FrameSetPool {
public:
    FrameSetPool() {
        for (auto &set : sets) set = std::make_shared<tracker::FrameSet>();
    }
    std::shared_ptr<tracker::FrameSet> next(double time, int number) {
        std::shared_ptr<tracker::FrameSet> &set = sets[number % sets.size()];
        set->time = time;
        set->inputTime = time;
        set->number = number;
        return set;
    }

private:
    std::vector<std::shared_ptr<tracker::FrameSet>> sets = std::vector<std::shared_ptr<tracker::FrameSet>>(32);
};

// Feeds one IMU sample (both streams) and, every IMU_PER_FRAME samples, a frame set.
template <class Input>
void feedSample(Input &input, FrameSetPool &frames, std::int64_t k) {
    const double t = k * IMU_PERIOD;
    if (k % IMU_PER_FRAME == 0) input.frame(frames.next(t, static_cast<int>(k / IMU_PER_FRAME)));
    input.imu(t);
}

struct ControlInput {
    odometry::Control &control;
    void frame(std::shared_ptr<tracker::FrameSet> set) { control.addFrame(std::move(set)); }
    void imu(double t) {
        control.addGyro(t, Eigen::Vector3d(0.01, 0.02, 0.03));
        control.addAcc(t, Eigen::Vector3d(0.1, 0.2, 9.8));
    }
};

struct SampleSyncInput {
    odometry::SampleSync &sync;
    void frame(std::shared_ptr<tracker::FrameSet> set) { sync.addFrame(std::move(set)); }
    void imu(double t) {
        odometry::ImuSample sample;
        sample.time = t;
        sample.accelerometerTime = t;
        sync.addImu(sample);
    }
};

odometry::ControlSettings benchSettings() {
    odometry::ControlSettings settings;
    settings.vioThread = false;
    settings.useMagnetometer = false;
    settings.useAltitude = false;
    return settings;
}

template <class Input>
void run(benchmark::State &state, Input &input) {
    FrameSetPool frames;
    std::int64_t k = 0;
    for (; k < WARM_UP_SAMPLES; ++k) feedSample(input, frames, k);
    allocation_counting::start();
    std::int64_t samples = 0;
    for (auto _ : state) {
        feedSample(input, frames, k++);
        ++samples;
    }
    const double allocations = double(allocation_counting::stop());
    state.counters["allocs_per_sample"] = benchmark::Counter(allocations / double(std::max<std::int64_t>(samples, 1)));
    state.SetItemsProcessed(samples);
}

void BM_ControlPairingAndSynchroniser(benchmark::State &state) {
    odometry::Parameters parameters;
    odometry::ControlParts parts;
    parts.buildFilterSession = [](const odometry::Parameters &, odometry::Barometer *, const slam::SlamParts &) {
        return std::unique_ptr<odometry::EkfBackEnd>(new NoOpBackEnd());
    };
    std::uint64_t steps = 0;
    auto control = odometry::Control::build(
        parameters, benchSettings(), [&](const odometry::Output &) { ++steps; }, parts);
    ControlInput input{*control};
    run(state, input);
    benchmark::DoNotOptimize(steps);
}
BENCHMARK(BM_ControlPairingAndSynchroniser);

void BM_SampleSynchroniserOnly(benchmark::State &state) {
    std::uint64_t steps = 0;
    auto sync = odometry::SampleSync::build(benchSettings(), [&](odometry::SyncedSample &, const auto &, const auto &) {
        ++steps;
        return true;
    });
    SampleSyncInput input{*sync};
    run(state, input);
    benchmark::DoNotOptimize(steps);
}
BENCHMARK(BM_SampleSynchroniserOnly);

// The floor: every IMU sample through a deque and a time-ordered heap, and
// every frame set through a deque.
void BM_ReferenceStandardQueues(benchmark::State &state) {
    struct Timed {
        double time;
        Eigen::Vector3d value;
        bool operator<(const Timed &o) const { return time > o.time; }
    };
    std::deque<Timed> leader;
    std::priority_queue<Timed> ordered;
    std::deque<std::shared_ptr<tracker::FrameSet>> frameQueue;
    std::uint64_t steps = 0;
    struct Input {
        std::deque<Timed> &leader;
        std::priority_queue<Timed> &ordered;
        std::deque<std::shared_ptr<tracker::FrameSet>> &frameQueue;
        std::uint64_t &steps;
        void frame(std::shared_ptr<tracker::FrameSet> set) { frameQueue.push_back(std::move(set)); }
        void imu(double t) {
            leader.push_back({t, Eigen::Vector3d(0.01, 0.02, 0.03)});
            ordered.push(leader.front());
            leader.pop_front();
            if (ordered.size() > 1) {
                ordered.pop();
                ++steps;
            }
            if (frameQueue.size() > 1) frameQueue.pop_front();
        }
    } input{leader, ordered, frameQueue, steps};
    run(state, input);
    benchmark::DoNotOptimize(steps);
}
BENCHMARK(BM_ReferenceStandardQueues);

} // namespace

} // namespace bench_odometry_control
