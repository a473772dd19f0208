// The filter back end per frame set: a 640x400 stereo (or mono) camera moving
// sideways past a textured wall at 2 m, 100 Hz IMU and 20 Hz frames, up to
// 200 tracked features and a trail of 20 poses. One iteration is one frame
// step with the IMU steps before it; the first 40 frames are warm-up.
// References in the same run: tracker control alone on the same frames (the
// tracking share of the step), and the visual update alone on 100 tracks over
// a full trail (the filter share). allocs/frame counts heap allocations per
// frame after warm-up; imu-ms and frame-ms split the step's time between the
// IMU-only samples and the sample that carries the frame set. With slam:1 the
// back end also runs its SLAM handler with the engine's own SLAM on its
// worker thread (key frames every 8 frame sets): the time is still that of
// the odometry's thread, to set beside slam:0 of the same run.

#include "odometry/control/control_parts.h"
#include "odometry/filtersession/session.h"
#include "odometry/records/optical_flow_predictor_callbacks.h"
#include "odometry/records/synced_sample.h"
#include "odometry/tracker_control/tracker_control.h"
#include "odometry/update/visual_update_scene.h"
#include "parameters/parameters.h"
#include "support/allocation_counting.h"
#include "support/synthetic_images.h"
#include "tracker/frame/frame_fixtures.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"
#include "tracker/frame/image_factory.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace bench_filter_session {

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 400;
constexpr double FOCAL = 400.0;
constexpr int DISPARITY = 20; // pixels: 0.1 m baseline at 2 m
constexpr int SPARE = 1500; // texture columns to move across
constexpr int WARM_UP = 40;
constexpr int IMU_PER_FRAME = 5;

struct MovingWall {
    bool stereo;
    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera = test::pinhole(WIDTH, HEIGHT, FOCAL);
    std::unique_ptr<tracker::Image::Factory> factory;
    cv::Mat texture;
    int frame = 0;
    int imuStep = 0;

    explicit MovingWall(bool stereo) : stereo(stereo) {
        parameters.tracker.useStereo = stereo;
        texture =
            test::renderBlobs(WIDTH + SPARE + DISPARITY, HEIGHT,
                              test::randomBlobs(WIDTH + SPARE + DISPARITY, HEIGHT, (WIDTH + SPARE) * HEIGHT / 300, 11));
        factory = tracker::Image::Factory::create(parameters);
    }

    std::vector<Eigen::Matrix4d> transforms() const {
        std::vector<Eigen::Matrix4d> t{test::imuToCamera(Eigen::Vector3d::Zero())};
        if (stereo) t.push_back(test::imuToCamera(Eigen::Vector3d(0.1, 0, 0)));
        return t;
    }

    // The camera moves 1 pixel's worth to the right per frame (5 mm).
    std::shared_ptr<tracker::FrameSet> frameSet(double t) {
        const int x = DISPARITY + frame % SPARE;
        auto first = test::bitmapOf(texture(cv::Rect(x, 0, WIDTH, HEIGHT)).clone());
        auto set = std::make_shared<tracker::FrameSet>();
        const std::vector<Eigen::Matrix4d> t2 = transforms();
        if (stereo) {
            auto second = test::bitmapOf(texture(cv::Rect(x + DISPARITY, 0, WIDTH, HEIGHT)).clone());
            auto pair = factory->createStereoImages(*first, *second, camera, camera, t2);
            set->images = {std::move(pair.first), std::move(pair.second)};
        } else {
            set->images[0] = factory->createImage(*first, camera, 0, t2);
        }
        std::vector<std::size_t> frameToCamera;
        for (std::size_t i = 0; i < t2.size(); ++i) {
            set->resize(i + 1);
            tracker::Frame &f = *set->frames.back();
            f.setPresent(true);
            f.camera = camera;
            f.setWidth(WIDTH);
            f.setHeight(HEIGHT);
            frameToCamera.push_back(i);
        }
        auto layout = tracker::FrameSetConfig::create();
        layout->build(*set, frameToCamera, t2, {}, parameters);
        set->config = std::move(layout);
        set->time = set->inputTime = t;
        set->number = set->sequenceIndex = frame++;
        return set;
    }

    // The IMU samples up to the next frame; the last one carries the set.
    void nextSamples(std::vector<odometry::SyncedSample> &samples) {
        samples.resize(IMU_PER_FRAME);
        for (odometry::SyncedSample &s : samples) {
            s.clear();
            s.imu.time = s.imu.accelerometerTime = 0.01 * ++imuStep;
            s.imu.accelerometer = Eigen::Vector3d(0.0, -parameters.core.gravity, 0.0);
        }
        samples.back().frameSet = frameSet(samples.back().imu.time);
    }
};

void BM_FilterSessionFrame(benchmark::State &state) {
    MovingWall wall(state.range(0) != 0);
    wall.parameters.slam.useSlam = state.range(1) != 0;
    const odometry::ControlParts parts = odometry::ControlParts::standard();
    auto session = parts.buildFilterSession(wall.parameters, nullptr, parts.slam);
    odometry::Output out;
    std::vector<odometry::SyncedSample> samples;
    // Time of the IMU-only steps and of the step that carries the frame set.
    double imuSeconds = 0.0, frameSeconds = 0.0;
    auto run = [&] {
        int outputs = 0;
        for (const odometry::SyncedSample &s : samples) {
            const auto start = std::chrono::steady_clock::now();
            outputs += session->process(s, {}, std::nullopt, out) != 0;
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (s.frameSet ? frameSeconds : imuSeconds) += seconds;
        }
        return outputs;
    };
    for (int i = 0; i < WARM_UP; ++i) {
        wall.nextSamples(samples);
        run();
    }
    long allocations = 0;
    int outputs = 0;
    imuSeconds = frameSeconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        wall.nextSamples(samples);
        state.ResumeTiming();
        allocation_counting::start();
        outputs += run();
        allocations += allocation_counting::stop();
    }
    state.counters["outputs/frame"] = double(outputs) / double(state.iterations());
    state.counters["allocs/frame"] = double(allocations) / double(state.iterations());
    state.counters["status"] = out.status;
    state.counters["imu-ms/frame"] = 1e3 * imuSeconds / double(state.iterations());
    state.counters["frame-ms/frame"] = 1e3 * frameSeconds / double(state.iterations());
}

void BM_TrackerControlReference(benchmark::State &state) {
    MovingWall wall(state.range(0) != 0);
    auto control = odometry::TrackerControl::build(wall.parameters);
    auto noPrediction = odometry::DisabledOpticalFlowPredictor::build();
    odometry::TrackerControl::Output output;
    for (int i = 0; i < WARM_UP; ++i) control->apply(*noPrediction, wall.frameSet(0.05 * i), {}, output);
    double tracks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto set = wall.frameSet(0.05 * wall.frame);
        state.ResumeTiming();
        control->apply(*noPrediction, set, {}, output);
        tracks += double(output.tracks.size());
    }
    state.counters["tracks/frame"] = tracks / double(state.iterations());
}

void BM_VisualUpdateReference(benchmark::State &state) {
    update_test::VisualUpdateScene s(int(state.range(0)));
    s.scene.pixelNoise = 0.5;
    // Every observation each time and no remembered rejections, so that
    // every frame does the same work.
    s.parameters.core.visualUpdateFrameSelection = 1;
    s.parameters.core.visualUpdateRememberFailures = false;
    s.start(s.parameters.core.cameraTrailLength);
    const Eigen::VectorXd x = s.ekf->stateRef();
    const Eigen::MatrixXd p = s.ekf->covarianceCopy();
    for (auto _ : state) {
        s.frame();
        state.PauseTiming();
        s.ekf->setState(x);
        s.ekf->setCovariance(p);
        state.ResumeTiming();
    }
    state.counters["candidates"] = double(s.candidates.size());
    state.counters["accepted/frame"] = double(s.result.accepted);
}

BENCHMARK(BM_FilterSessionFrame)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->ArgNames({"stereo", "slam"})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackerControlReference)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("stereo")
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VisualUpdateReference)->Arg(100)->ArgName("tracks")->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_filter_session
