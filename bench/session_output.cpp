// Output conversion and output JSON of a session, with a 30-pose trail,
// against references in the same run: the bare Eigen pose arithmetic of the
// conversion, and serialising an already built JSON document. Heap
// allocations per output after warm-up are reported as a counter.

#include "api/outputs/camera_cache.h"
#include "api/outputs/gnss_vio_output.h"
#include "api/outputs/output_conversion.h"
#include "api/records/calibration_view.h"
#include "odometry/records/output.h"
#include "parameters/parameters.h"
#include "support/pinhole_calibration.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

// Replaces malloc: after every system header.
#include "support/allocation_counting.h"

namespace bench_session_output {

namespace {

// Number of past poses in the trail. The conversion benchmarks handle these plus the current pose,
// which is why the reference loop below runs to i <= TRAIL and sizes its results as TRAIL + 1.
constexpr int TRAIL = 30;

// Turns by 0.01 * i radians about one fixed tilted axis, so i = 0 is the identity and neighbouring
// trail poses differ slightly. The axis is normalised because Eigen's AngleAxis expects a unit
// vector. The result is in w, x, y, z order.
util::QuaternionWxyz orientationAt(int i) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.01 * i, Eigen::Vector3d(0.2, 0.3, 1).normalized()));
    return util::QuaternionWxyz(q.w(), q.x(), q.y(), q.z());
}

odometry::Output odometryResult() {
    odometry::Output output;
    output.time = 10.0;
    output.status = 2;
    output.setPosition(Eigen::Vector3d(1, 2, 3));
    output.setOrientation(orientationAt(0));
    output.setVelocity(Eigen::Vector3d(0.5, 0, 0));
    output.angularVelocity = Eigen::Vector3f(0, 0, 0.3f);
    // The trail object is attached before the loop below writes poses through the output.
    output.setPoseTrail(std::make_shared<odometry::Output::PoseTrail>());
    for (int i = 0; i < TRAIL; ++i) {
        // Entry 0 repeats the time, position and orientation of the current pose; later entries go
        // back in time. The last one, i = 29, has time 7.1, number 71 and x = -0.45.
        output.setPoseTrailPose(i, 10.0 - 0.1 * i, 100 - i, Eigen::Vector3d(1 - 0.05 * i, 2, 3), orientationAt(i));
    }
    return output;
}

// Members are destroyed in reverse order: the last output goes first, then the converter, and only
// then the pools, cache and calibration they were made with. Keep that order when adding members.
// A Session must also stay where it was built, because the sink captures this.
struct Session {
    odometry::Parameters parameters;
    std::unique_ptr<api::Calibration> calibration;
    std::unique_ptr<api::CameraCache> cache;
    std::unique_ptr<api::VioOutputPool> pool = api::createVioOutputPool();
    std::unique_ptr<api::GnssVioOutputPool> gnssPool = api::createGnssVioOutputPool();
    std::unique_ptr<api::VioOutputConverter> converter;
    std::shared_ptr<const orvanta::VioOutput> last;

    explicit Session(bool extras) {
        Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
        imuToOutput.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitY()).toRotationMatrix();
        imuToOutput.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, 0, 0);
        // Writes the matrix straight into the parameter's own storage, column by column. It has to
        // happen before the calibration and the converter are created from these parameters.
        Eigen::Map<Eigen::Matrix4d>(parameters.imuToOutput.data()) = imuToOutput;
        parameters.core.outputExtraJson = extras;
        parameters.core.outputPoseTrailJson = extras;
        const api::CameraCalibration camera = test::pinholeCalibration();
        calibration = api::Calibration::create({camera, camera}, {1.0, 1.0}, parameters);
        cache = std::make_unique<api::CameraCache>(*calibration, imuToOutput, false, 140.0f);
        // Both cameras are requested here in the constructor, which keeps this call out of every
        // timed loop.
        cache->getOrCreateCamera(0, camera.intrinsics, 640, 480, false);
        cache->getOrCreateCamera(1, camera.intrinsics, 640, 480, false);
        converter = api::VioOutputConverter::create(parameters, *cache, *pool, *gnssPool);
        // The caller releases each output before the next arrives.
        converter->setSinks(
            {nullptr, nullptr, [this](const std::shared_ptr<const orvanta::VioOutput> &output) { last = output; }});
    }
};

void BM_ConvertOutput(benchmark::State &state) {
    Session session(state.range(0) != 0);
    const odometry::Output result = odometryResult();
    for (int i = 0; i < 10; ++i) session.converter->convertOutput(result); // warm-up
    long allocations = 0;
    for (auto _ : state) {
        // Releases the previous output before counting starts, so that a pooled output can be
        // reused by the next conversion. The release is part of the measured time but not of the
        // allocation count.
        session.last.reset();
        allocation_counting::start();
        session.converter->convertOutput(result);
        allocations += allocation_counting::stop();
        benchmark::DoNotOptimize(session.last.get());
    }
    // kAvgIterations divides the total by the number of iterations: 50 allocations over 1,000
    // iterations would show as 0.05.
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ConvertOutput)->Arg(0)->Arg(1)->ArgName("extras");

// Reference: the 31 pose products and inversions alone.
void BM_PoseArithmeticReference(benchmark::State &state) {
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    imuToOutput.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // Allocated once ahead of the loop, so the timed part writes into existing memory.
    std::vector<Eigen::Matrix4d> results(TRAIL + 1);
    for (auto _ : state) {
        for (int i = 0; i <= TRAIL; ++i) {
            const util::QuaternionWxyz q = orientationAt(i);
            Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
            // Eigen's constructor takes w first, which matches the order orientationAt returns.
            worldToImu.topLeftCorner<3, 3>() = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
            // A general 4 by 4 inverse, taken for each pose including the current one at i = 0.
            results[i] = (imuToOutput * worldToImu).inverse();
        }
        benchmark::DoNotOptimize(results.data());
    }
}
BENCHMARK(BM_PoseArithmeticReference);

void BM_AsJson(benchmark::State &state) {
    Session session(state.range(0) != 0);
    session.converter->convertOutput(odometryResult());
    // Holds its own reference to the single converted output, which every iteration then
    // serialises again.
    const std::shared_ptr<const orvanta::VioOutput> output = session.last;
    long allocations = 0;
    std::size_t length = 0;
    for (auto _ : state) {
        allocation_counting::start();
        // The string is built and freed in each iteration, and both are timed; only its building
        // is counted for allocations.
        const std::string text = output->asJson();
        allocations += allocation_counting::stop();
        length = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.counters["characters"] = static_cast<double>(length);
}
BENCHMARK(BM_AsJson)->Arg(0)->Arg(1)->ArgName("extras");

// Reference: serialising the same text's document, already built.
void BM_JsonDumpReference(benchmark::State &state) {
    Session session(state.range(0) != 0);
    session.converter->convertOutput(odometryResult());
    // Parsing happens once, before timing, and throws if the text is not valid JSON. The loop
    // therefore measures dump() alone, on a document with the same content as BM_AsJson's output.
    const nlohmann::json document = nlohmann::json::parse(session.last->asJson());
    for (auto _ : state) {
        const std::string text = document.dump();
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_JsonDumpReference)->Arg(0)->Arg(1)->ArgName("extras");

} // namespace

} // namespace bench_session_output
