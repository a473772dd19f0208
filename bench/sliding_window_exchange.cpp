// The time the VIO thread spends handing its window to SLAM and taking the
// answers back (sendUpdates and fetchResponses of the back-end handle), with
// the SLAM step run inline (synchronous channel) against the same step on the
// channel's worker thread (asynchronous, pipelined, two slots), in the same
// run. The SLAM step stands in for the real one by a fixed 2 ms of work and
// an answer that shares the newest key frame; between two exchanges the VIO
// thread works 4 ms on its own, as a session's frame steps would. Each side
// reports the VIO thread's time per exchange (the benchmark's time) and
// `appliedPerExchange`, the share of exchanges that applied an answer.

#include "aft/exchange/channel_back_end.h"
#include "aft/exchange/slam_to_vio_response.h"
#include "aft/exchange/vio_to_slam_message.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench_sliding_window_exchange {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WINDOW = 20, POINTS_PER_KEY_FRAME = 60;

void busyFor(std::chrono::microseconds duration) {
    const Clock::time_point end = Clock::now() + duration;
    while (Clock::now() < end) {
    }
}

class TimedStep : public aft::SyncSlam {
public:
    void step(aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) override {
        busyFor(std::chrono::microseconds(2000));
        const slam::KeyFrame &newest = *message.map->keyFramesReversed().begin();
        response.failed = false;
        response.sharedVariables = {{slam::VariableId::KEY_FRAME, newest.id}};
        slam::Map &map = response.mapForFill();
        map.clear();
        map.addKeyFrame(newest.id) = newest;
    }
};

void addKeyFrame(slam::Map &map, int id) {
    slam::KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.pose =
        util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(0.1 * id, 0, 0), Eigen::Quaterniond::Identity());
    map.addSpeedAndBias(id);
    for (int i = 0; i < POINTS_PER_KEY_FRAME; ++i) {
        // Each point is seen by three consecutive key frames.
        const int point = (id + i / 20) * 100 + i % 20;
        if (!map.hasMapPoint(point)) map.addMapPoint(point).position = Eigen::Vector3d(point, 1, 3);
        map.addObservation(id, point).measurements = {{0, 0.1f, 0.2f}};
    }
}

void exchange(benchmark::State &state, bool async) {
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    parameters.slam.asyncSlam = async;
    parameters.slam.slamResultsWhenReady = true;
    parameters.slam.maxPendingSlamResults = 2;
    parameters.slam.slamStartKeyFrames = 0;
    auto backEnd = aft::buildBackEnd(parameters, nullptr, [](const odometry::Parameters &, slam::DebugPublisher *) {
        return std::make_unique<TimedStep>();
    });
    auto map = slam::Map::build();
    map->addCamera(0);
    int nextId = 1;
    for (; nextId <= WINDOW; ++nextId) addKeyFrame(*map, nextId);
    std::shared_ptr<tracker::FrameSet> frameSet;
    aft::AbsolutePoseSamples samples;
    std::int64_t applied = 0;
    for (auto _ : state) {
        addKeyFrame(*map, nextId++);
        map->removeKeyFrame(map->keyFrames().begin()->id, false);
        const Clock::time_point start = Clock::now();
        bool failed = false;
        applied += backEnd->fetchResponses(*map, false, failed);
        backEnd->sendUpdates(*map, frameSet, samples);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        busyFor(std::chrono::microseconds(4000));
    }
    state.counters["appliedPerExchange"] = double(applied) / double(state.iterations());
}

void BM_ExchangeSynchronous(benchmark::State &state) { exchange(state, false); }
void BM_ExchangeAsynchronous(benchmark::State &state) { exchange(state, true); }

BENCHMARK(BM_ExchangeSynchronous)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_ExchangeAsynchronous)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

} // namespace

} // namespace bench_sliding_window_exchange
