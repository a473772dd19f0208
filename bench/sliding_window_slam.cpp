// The SLAM side of the sliding-window back end at steady state, on a chain of
// key frames along a known circle motion (10 frames a second, pre-integrated
// IMU factors between neighbours, every message bringing the next eight):
// - the SLAM step's latency per message (merge, segment condensing with VIO
//   factor recovery, map-point culling, response), with plain shared key
//   frames and with the dense marginal prior (ms);
// - one VIO-factor recovery over a 13-key-frame segment, with and without the
//   optimisation before it (µs);
// - the age of SLAM's answers in VIO steps, synchronous against asynchronous
//   channel, on the same chain with the VIO thread working between exchanges;
// - whole-session time per frame on the recorded stereo walk
//   (bench/recorded_walk.h) with the SLAM side off and on, in the same run,
//   as a ratio (CPU time of the calling thread and of the whole process);
// - the online calibration check: the stereo walk replayed with a 2 cm / 1°
//   error in the second camera's extrinsic and extrinsic optimisation on;
//   how far the written transform is from the true one, against the input,
//   with the default and a widened stereo epipolar check.
// The step and recovery figures are absolute: no other implementation of
// these steps exists to run beside them.

#include "aft/exchange/channel_back_end.h"
#include "aft/exchange/slam_to_vio_response.h"
#include "aft/exchange/vio_to_slam_message.h"
#include "aft/imu/factor_merger.h"
#include "aft/marginalisation/vio_factor_recoverer.h"
#include "aft/slamside/slam_side_scenes.h"
#include "aft/slamside/slam_side_step.h"
#include "odometry/control/control_parts.h"
#include "parameters/parameters.h"
#include "recorded_walk.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <memory>

namespace bench_sliding_window_slam {

namespace {

using Clock = std::chrono::steady_clock;
using namespace slam_side_scenes;

constexpr int FRAMES_PER_MESSAGE = 8;

aft::SlamSideParts engineParts() {
    const odometry::ControlParts control = odometry::ControlParts::standard();
    aft::SlamSideParts parts;
    parts.slam = control.slam;
    parts.slidingWindow = control.slidingWindow;
    parts.removalMethods.buildFactorMerger = [](const odometry::Parameters &parameters) {
        std::shared_ptr<aft::mapCullingHelpers::FactorMerger> merger =
            aft::mapCullingHelpers::FactorMerger::build(parameters);
        return [merger](slam::Map &map, int k, int s, int a) { return merger->merge(map, k, s, a); };
    };
    return parts;
}

// The message of frames first..last of the chain, sharing the newest.
void fillMessage(const slam::Map &chain, int first, int last, aft::VioToSlamMessage &message) {
    auto builder = slam::MapSlice::builder();
    builder->reset(const_cast<slam::Map &>(chain));
    for (int frame = first; frame <= last; ++frame) builder->addKeyFrame(idOfFrame(frame));
    slam::MapSlice slice;
    builder->build(slice);
    slice.copyInto(chain, message.mapForFill());
    key_frame_factors::addNormalizedCamera(*message.map);
    message.sharedVariables.clear();
    message.sharedVariables.insert({slam::VariableId::KEY_FRAME, idOfFrame(last)});
}

void BM_SlamStep(benchmark::State &state) {
    const bool densePrior = state.range(0) != 0;
    const int messages = 40 + int(state.max_iterations);
    std::unique_ptr<slam::Map> chain = circleChain(0, messages * FRAMES_PER_MESSAGE, true);
    odometry::Parameters parameters;
    parameters.slam.fullMarginalization = densePrior;
    std::unique_ptr<aft::SyncSlam> step = aft::buildSyncSlam(parameters, nullptr, engineParts());
    aft::VioToSlamMessage message;
    aft::SlamToVioResponse response;
    int next = 0, failed = 0;
    const auto runOne = [&] {
        fillMessage(*chain, next, next + FRAMES_PER_MESSAGE, message);
        next += FRAMES_PER_MESSAGE;
        const auto t0 = Clock::now();
        step->step(message, response);
        failed += response.failed ? 1 : 0;
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    // Warm-up: the map reaches its steady shape (segments condensed behind).
    for (int k = 0; k < 40; ++k) runOne();
    failed = 0;
    for (auto _ : state) state.SetIterationTime(runOne());
    state.counters["failed_steps"] = failed;
}
BENCHMARK(BM_SlamStep)->Arg(0)->Arg(1)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_RecoverVioFactor(benchmark::State &state) {
    const bool optimizeFirst = state.range(0) != 0;
    std::unique_ptr<slam::Map> chain = circleChain(0, 12, true);
    auto builder = slam::MapSlice::builder();
    builder->reset(*chain).addKeyFrame(idOfFrame(0)).addKeyFrame(idOfFrame(12));
    for (int frame = 11; frame >= 1; --frame) builder->addKeyFrame(idOfFrame(frame));
    slam::MapSlice slice;
    builder->build(slice);
    odometry::Parameters parameters;
    auto recoverer = aft::mapCullingHelpers::VioFactorRecoverer::build(parameters);
    slam::VioFactorPayload factor;
    util::SE3d pose;
    int failed = 0;
    for (auto _ : state) {
        failed += recoverer->recover(*chain, slice, idOfFrame(0), idOfFrame(12), factor, &pose, optimizeFirst) ? 0 : 1;
    }
    state.counters["failed"] = failed;
}
BENCHMARK(BM_RecoverVioFactor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

constexpr int WINDOW_KEY_FRAMES = 20;
constexpr double PI = 3.14159265358979323846;

void busyFor(std::chrono::microseconds duration) {
    const Clock::time_point end = Clock::now() + duration;
    while (Clock::now() < end) {
    }
}

// The VIO window at step k: the chain's newest WINDOW_KEY_FRAMES frames up to k.
void fillWindow(const slam::Map &chain, int k, slam::Map &window) {
    auto builder = slam::MapSlice::builder();
    builder->reset(const_cast<slam::Map &>(chain));
    for (int frame = std::max(0, k - WINDOW_KEY_FRAMES + 1); frame <= k; ++frame)
        builder->addKeyFrame(idOfFrame(frame));
    slam::MapSlice slice;
    builder->build(slice);
    slice.copyInto(chain, window);
    key_frame_factors::addNormalizedCamera(window);
}

// The handle over the engine's SLAM step, one key frame a VIO step, an
// exchange every eighth step. An answer's age is the number of VIO steps
// from the step that sent the message to the step that applied the answer;
// the answer names the newest key frame of its message. Arguments: the
// asynchronous channel (pipelined, two slots), and the VIO thread's own work
// per step (µs): 4000 is about a window step of the session below, 200 makes
// the SLAM step longer than a VIO step.
void BM_ResponseAge(benchmark::State &state) {
    const bool async = state.range(0) != 0;
    const std::chrono::microseconds vioWork(state.range(1));
    constexpr int STEPS = 8 * 50;
    std::unique_ptr<slam::Map> chain = circleChain(0, STEPS, true);
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    parameters.slam.asyncSlam = async;
    parameters.slam.maxPendingSlamResults = 2;
    for (auto _ : state) {
        auto backEnd = aft::buildBackEnd(parameters, nullptr, aft::syncSlamBuilder(engineParts()));
        std::unique_ptr<slam::Map> window = slam::Map::build();
        std::shared_ptr<tracker::FrameSet> noFrames;
        aft::AbsolutePoseSamples noSamples;
        std::map<int, int> sentAtStep;
        std::vector<int> ages;
        double vioThreadSeconds = 0.0;
        int exchanges = 0;
        for (int k = 1; k <= STEPS; ++k) {
            fillWindow(*chain, k, *window);
            const bool exchange = k % FRAMES_PER_MESSAGE == 0;
            const Clock::time_point start = Clock::now();
            bool failed = false;
            if (backEnd->fetchResponses(*window, exchange, failed)) {
                int answered = std::numeric_limits<int>::max();
                for (const slam::VariableId &variable : backEnd->sharedVariables())
                    answered = std::min(answered, variable.id);
                const auto sent = sentAtStep.find(answered);
                if (sent != sentAtStep.end()) ages.push_back(k - sent->second);
            }
            if (exchange && backEnd->sendUpdates(*window, noFrames, noSamples)) {
                sentAtStep[window->keyFramesReversed().begin()->id] = k;
                ++exchanges;
            }
            vioThreadSeconds += std::chrono::duration<double>(Clock::now() - start).count();
            busyFor(vioWork);
        }
        double sum = 0.0;
        for (int age : ages) sum += age;
        state.counters["mean_age_steps"] = ages.empty() ? 0.0 : sum / double(ages.size());
        state.counters["max_age_steps"] = ages.empty() ? 0.0 : *std::max_element(ages.begin(), ages.end());
        state.counters["answers_per_exchange"] = exchanges ? double(ages.size()) / exchanges : 0.0;
        state.counters["vio_ms_per_exchange"] = exchanges ? 1e3 * vioThreadSeconds / exchanges : 0.0;
    }
}
BENCHMARK(BM_ResponseAge)
    ->ArgNames({"async", "vio_us"})
    ->ArgsProduct({{0, 1}, {4000, 200}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

constexpr int SESSION_WARM_UP_FRAMES = 100;

struct SessionRun {
    // CPU time per frame after the warm-up (ms): the calling thread's, which
    // runs every input, and the whole process's, which adds the SLAM worker.
    // CPU, not wall time: the figures hold on a loaded machine.
    double callerMsPerFrame = 0.0;
    double processMsPerFrame = 0.0;
    bench_walk::OutputCounts counts;
};

double cpuSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// Every input on the calling thread; the SLAM worker, when asked for, on its
// own. Destroying the session (the final SLAM work) is counted in the process
// figure.
SessionRun runSession(bench_walk::Recording &r, const std::string &configuration, const std::string &calibration) {
    SessionRun run;
    util::createTimeStatistics(false);
    std::unique_ptr<orvanta::Vio> vio =
        orvanta::Vio::builder().setConfigurationYAML(configuration).setCalibrationJSON(calibration).build();
    vio->setOutputCallback([&run](std::shared_ptr<const orvanta::VioOutput> out) {
        ++run.counts.outputs;
        run.counts.tracking += out->status == orvanta::TrackingStatus::TRACKING;
    });
    bench_walk::FrameSource source(r, true);
    double caller = 0.0, processStart = 0.0;
    int frames = 0;
    for (const bench_walk::Input &in : r.inputs) {
        if (in.kind == bench_walk::Input::FRAME && frames == SESSION_WARM_UP_FRAMES) {
            processStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        }
        const bool timed = frames >= SESSION_WARM_UP_FRAMES;
        const double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        if (in.kind != bench_walk::Input::FRAME) {
            bench_walk::addImu(*vio, in);
        } else {
            bench_walk::addFrame(*vio, in, source.next(), r.stereo);
            ++frames;
        }
        if (timed) caller += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    }
    vio.reset();
    const double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;
    util::clearTimeStatistics();
    const double timedFrames = std::max(1, frames - SESSION_WARM_UP_FRAMES);
    run.callerMsPerFrame = 1e3 * caller / timedFrames;
    run.processMsPerFrame = 1e3 * process / timedFrames;
    return run;
}

const char *const SESSION_BASE = "vioThread: false\noutputThreads: false\nopenCvThreads: 1\nuseAft: true\n";

// The sliding window alone and with its SLAM side, in the same run.
void BM_SessionWithSlamPerFrame(benchmark::State &state) {
    const bool async = state.range(0) != 0;
    bench_walk::Recording &r = bench_walk::recording(true, true);
    const std::string withSlam = std::string(SESSION_BASE) + "useSlam: true\nasyncSlam: " +
                                 (async ? "true\nmaxPendingSlamResults: 2\n" : "false\n");
    for (auto _ : state) {
        const SessionRun off = runSession(r, SESSION_BASE, r.calibration);
        const SessionRun on = runSession(r, withSlam, r.calibration);
        state.counters["caller_ms_slam_off"] = off.callerMsPerFrame;
        state.counters["caller_ms_slam_on"] = on.callerMsPerFrame;
        state.counters["caller_ratio_on_off"] = off.callerMsPerFrame > 0.0 ? on.callerMsPerFrame / off.callerMsPerFrame
                                                                           : 0.0;
        state.counters["process_ms_slam_off"] = off.processMsPerFrame;
        state.counters["process_ms_slam_on"] = on.processMsPerFrame;
        state.counters["process_ratio_on_off"] =
            off.processMsPerFrame > 0.0 ? on.processMsPerFrame / off.processMsPerFrame : 0.0;
        state.counters["tracking_off"] = off.counts.tracking;
        state.counters["tracking_on"] = on.counts.tracking;
    }
}
BENCHMARK(BM_SessionWithSlamPerFrame)
    ->ArgNames({"async"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

Eigen::Matrix4d matrixOf(const nlohmann::json &rows) {
    Eigen::Matrix4d m;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) m(i, j) = rows.at(std::size_t(i)).at(std::size_t(j)).get<double>();
    return m;
}

nlohmann::json rowsOf(const Eigen::Matrix4d &m) {
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 0; i < 4; ++i) rows.push_back({m(i, 0), m(i, 1), m(i, 2), m(i, 3)});
    return rows;
}

// Distance of the camera centres (mm) and angle between the orientations
// (degrees) of two IMU-to-camera transforms.
std::pair<double, double> extrinsicError(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b) {
    const auto centre = [](const Eigen::Matrix4d &m) -> Eigen::Vector3d {
        return -m.block<3, 3>(0, 0).transpose() * m.block<3, 1>(0, 3);
    };
    const Eigen::Matrix3d relative = a.block<3, 3>(0, 0) * b.block<3, 3>(0, 0).transpose();
    const double angle = Eigen::AngleAxisd(relative).angle();
    return {1e3 * (centre(a) - centre(b)).norm(), angle * 180.0 / PI};
}

// The second camera's extrinsic moved by 2 cm and turned by 1 degree; the
// session optimises the extrinsics and writes its result at shutdown.
// Arguments: the SLAM side on (with its adjustment on every step, which feeds
// the result) or off (the window writes the result); the stereo epipolar
// check at its default or widened; the extrinsic translation optimised or
// only the rotation; the extrinsic perturbed or true.
// With the default check (5 / 720 of the shorter side, 2.8 px here) the 1
// degree tilt moves the second camera's points about 5 px off their epipolar
// curves, so the tracker rejects nearly every second view: the maps hold no
// observation made by both cameras and the validator stores no sample ("No
// data for calibration"). Widened to 20 (11 px) the stereo views survive.
void BM_CalibrationCheck(benchmark::State &state) {
    const bool slam = state.range(0) != 0;
    const bool wideEpipolar = state.range(1) != 0;
    const bool translation = state.range(2) != 0;
    const bool perturb = state.range(3) != 0;
    bench_walk::Recording &r = bench_walk::recording(true, true);
    nlohmann::json calibration = nlohmann::json::parse(r.calibration);
    const Eigen::Matrix4d truth = matrixOf(calibration["cameras"][1]["imuToCamera"]);
    Eigen::Matrix4d error = Eigen::Matrix4d::Identity();
    error.block<3, 3>(0, 0) = Eigen::AngleAxisd(PI / 180.0, Eigen::Vector3d(1, 1, 0).normalized()).matrix();
    error.block<3, 1>(0, 3) = Eigen::Vector3d(0.02, 0.0, 0.0);
    // Unperturbed: the control, how far the optimisation moves a true
    // extrinsic.
    const Eigen::Matrix4d perturbed = perturb ? Eigen::Matrix4d(error * truth) : truth;
    calibration["cameras"][1]["imuToCamera"] = rowsOf(perturbed);
    const std::string resultPath = std::string(ORVANTA_BUILD_DIR) + "/synthetic/calibration-check-" +
                                   (slam ? "slam" : "window") + (wideEpipolar ? "-wide" : "") +
                                   (translation ? "" : "-rotation") + (perturb ? "" : "-true") + ".json";
    std::remove(resultPath.c_str());
    std::string configuration = std::string(SESSION_BASE) +
                                "optimizeCameraTranslation: " + (translation ? "true" : "false") +
                                "\noptimizeCameraRotation: true\n"
                                "calibrationResultPath: " +
                                resultPath + "\n";
    if (slam) configuration += "useSlam: true\nasyncSlam: false\nuseLocalBa: true\n";
    if (wideEpipolar) configuration += "epipolarMaxDistance: 20\n";
    for (auto _ : state) {
        const SessionRun run = runSession(r, configuration, calibration.dump());
        const auto [inputMm, inputDegrees] = extrinsicError(perturbed, truth);
        state.counters["input_error_mm"] = inputMm;
        state.counters["input_error_deg"] = inputDegrees;
        state.counters["tracking"] = run.counts.tracking;
        state.counters["written"] = 0;
        std::ifstream file(resultPath);
        if (!file) continue;
        const nlohmann::json result = nlohmann::json::parse(file);
        const bool success = result["calibrationResult"].value("status", "") == "SUCCESS";
        state.counters["written"] = 1;
        state.counters["success"] = success;
        if (!success) {
            state.SetLabel(result["calibrationResult"].value("error", ""));
            continue;
        }
        const auto [outputMm, outputDegrees] = extrinsicError(matrixOf(result["cameras"][1]["imuToCamera"]), truth);
        state.counters["output_error_mm"] = outputMm;
        state.counters["output_error_deg"] = outputDegrees;
        const auto [firstMm, firstDegrees] = extrinsicError(matrixOf(result["cameras"][0]["imuToCamera"]),
                                                            matrixOf(calibration["cameras"][0]["imuToCamera"]));
        state.counters["first_camera_moved_mm"] = firstMm;
        state.counters["first_camera_moved_deg"] = firstDegrees;
    }
}
BENCHMARK(BM_CalibrationCheck)
    ->ArgNames({"slam", "wide_epipolar", "translation", "perturbed"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_sliding_window_slam
