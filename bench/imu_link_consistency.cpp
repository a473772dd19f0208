// The sliding window's IMU links at the truth of the rendered consumer-IMU
// walks (bench/python_vio_quality.py renders them under
// build/synthetic/vio-quality; a case not rendered yet is skipped): each
// 50 ms link between two frames is pre-integrated from the true state at its
// first frame (pose, velocity, biases) and evaluated at the true state at the
// second, weighted as the window weighs it. Reported per recording:
// - chi2_mean, chi2_median: the whitened χ² of a link with every term at its
//   own datasheet noise (the noise scale one): a consistent link has mean 15
//   and median about 14.3;
// - chi2_mean_set: the same with the sliding-window set's noise scale (the
//   visual noise 0.002 px against the SLAM pixel noise 0.0025: about 572),
//   which divides the χ² by the scale's square;
// - links: the number of links scored.

#include "aft/imu/imu_pre_integrator.h"
#include "parameters/parameters.h"
#include "solver/records/noise_parameters.h"
#include "solver/records/problem_adapter.h"
#include "util/math/se3.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace bench_imu_link_consistency {

namespace {

struct TrueSample {
    Eigen::Vector3d position, velocity, gyroBias, accBias;
    Eigen::Quaterniond orientation;
};

struct Recording {
    std::vector<double> imuTimes;
    std::vector<std::array<float, 6>> readings;
    std::map<long, TrueSample> truth; // by time in microseconds
    std::vector<double> frameTimes;
};

long micros(double t) { return std::lround(t * 1e6); }

Eigen::Vector3d vector3(const nlohmann::json &j) {
    return Eigen::Vector3d(j["x"].get<double>(), j["y"].get<double>(), j["z"].get<double>());
}

Recording readRecording(const std::string &folder) {
    Recording r;
    std::ifstream data(folder + "/data.jsonl");
    std::map<long, std::array<float, 6>> pending;
    std::map<long, int> parts;
    for (std::string line; std::getline(data, line);) {
        const nlohmann::json j = nlohmann::json::parse(line);
        if (j.contains("frames")) {
            r.frameTimes.push_back(j["time"]);
            continue;
        }
        if (!j.contains("sensor")) continue;
        const std::string type = j["sensor"]["type"];
        const int offset = type == "gyroscope" ? 0 : type == "accelerometer" ? 3 : -1;
        if (offset < 0) continue;
        const long t = micros(j["time"]);
        for (int i = 0; i < 3; ++i) pending[t][std::size_t(offset + i)] = float(j["sensor"]["values"][i]);
        if (++parts[t] == 2) {
            r.imuTimes.push_back(double(t) * 1e-6);
            r.readings.push_back(pending[t]);
        }
    }
    std::ifstream truth(folder + "/groundtruth.jsonl");
    for (std::string line; std::getline(truth, line);) {
        const nlohmann::json j = nlohmann::json::parse(line);
        TrueSample s;
        s.position = vector3(j["position"]);
        s.velocity = vector3(j["velocity"]);
        s.gyroBias = vector3(j["gyroscopeBias"]);
        s.accBias = vector3(j["accelerometerBias"]);
        const nlohmann::json &q = j["orientation"];
        s.orientation = Eigen::Quaterniond(double(q["w"]), double(q["x"]), double(q["y"]), double(q["z"])).normalized();
        r.truth[micros(j["time"])] = s;
    }
    return r;
}

solver::NoiseParameters windowNoise(double noiseScale, bool setScale) {
    odometry::Parameters parameters;
    parameters.core.gravity = 9.81; // the renderer's
    parameters.core.accNoiseStd = 0.566 * noiseScale;
    parameters.core.gyroNoiseStd = 0.0566 * noiseScale;
    parameters.core.accBiasRandomWalk = 1e-3 * noiseScale;
    parameters.core.gyroBiasRandomWalk = 1e-4 * noiseScale;
    parameters.slam.noisePixelSigma = 0.0025;
    parameters.core.visualUpdateBatchNoisePixels = setScale ? 0.002 : 0.0025 / 0.0021835300140082836;
    return solver::NoiseParameters(parameters);
}

struct Blocks {
    std::array<double, 3> position;
    std::array<double, 4> orientation;
    std::array<double, 9> speedBias;
};

Blocks blocksOf(const TrueSample &s) {
    Blocks b;
    Eigen::Map<Eigen::Vector3d>(b.position.data()) = s.position;
    Eigen::Map<Eigen::Vector4d>(b.orientation.data()) = s.orientation.coeffs();
    b.speedBias = {s.velocity.x(), s.velocity.y(), s.velocity.z(), s.gyroBias.x(), s.gyroBias.y(),
                   s.gyroBias.z(), s.accBias.x(),  s.accBias.y(),  s.accBias.z()};
    return b;
}

// χ² of every link whose two frames have a true state and lie after the
// standing start.
std::vector<double> linkChiSquares(const Recording &r, const solver::NoiseParameters &noise) {
    std::vector<double> out;
    std::unique_ptr<aft::ImuPreIntegrator> integrator = aft::ImuPreIntegrator::build(noise);
    std::size_t sample = 0;
    for (std::size_t f = 1; f < r.frameTimes.size(); ++f) {
        const double t0 = r.frameTimes[f - 1], t1 = r.frameTimes[f];
        const auto start = r.truth.find(micros(t0)), end = r.truth.find(micros(t1));
        while (sample < r.imuTimes.size() && r.imuTimes[sample] < t0 - 1e-7) ++sample;
        if (t0 < 3.0 || start == r.truth.end() || end == r.truth.end() || sample >= r.imuTimes.size()) continue;
        const Blocks first = blocksOf(start->second), second = blocksOf(end->second);
        integrator->reset(util::SE3d::fromTranslationQuaternion(start->second.position, start->second.orientation),
                          first.speedBias.data());
        // As the key-frame creator: each reading over the step ending at it.
        integrator->setLastReading(r.readings[sample]);
        double last = t0;
        std::size_t k = sample + 1;
        for (; k < r.imuTimes.size() && r.imuTimes[k] <= t1 + 1e-7; ++k) {
            integrator->integrate(r.imuTimes[k] - last, r.readings[k]);
            last = r.imuTimes[k];
        }
        if (!integrator->hasData()) continue;
        solver::NonLinearRecoveredImuFactor factor;
        integrator->writeRecoveredImuFactor(factor);
        const double *values[6] = {first.position.data(),  first.orientation.data(),  first.speedBias.data(),
                                   second.position.data(), second.orientation.data(), second.speedBias.data()};
        Eigen::Matrix<double, 15, 1> residual;
        factor.evaluate<double>(values, residual.data(), nullptr);
        out.push_back(residual.squaredNorm());
    }
    return out;
}

void BM_ImuLinkChiSquareAtTruth(benchmark::State &state, const std::string &kind, double noiseScale) {
    const std::filesystem::path root = std::filesystem::path(ORVANTA_BUILD_DIR) / "synthetic" / "vio-quality";
    std::vector<std::string> folders;
    if (std::filesystem::exists(root)) {
        for (const auto &entry : std::filesystem::directory_iterator(root)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(kind + "@", 0) == 0 && name.find(".partial") == std::string::npos) {
                folders.push_back(entry.path().string());
            }
        }
    }
    if (folders.empty()) {
        state.SkipWithError(("no rendered " + kind + " recording under " + root.string()).c_str());
        return;
    }
    std::sort(folders.begin(), folders.end());
    std::vector<double> own, set;
    for (auto _ : state) {
        own.clear();
        set.clear();
        for (const std::string &folder : folders) {
            const Recording recording = readRecording(folder);
            for (double c : linkChiSquares(recording, windowNoise(noiseScale, false))) own.push_back(c);
            for (double c : linkChiSquares(recording, windowNoise(noiseScale, true))) set.push_back(c);
        }
    }
    if (own.empty()) return;
    double sum = 0, setSum = 0;
    for (double c : own) sum += c;
    for (double c : set) setSum += c;
    std::nth_element(own.begin(), own.begin() + long(own.size() / 2), own.end());
    state.counters["chi2_mean"] = sum / double(own.size());
    state.counters["chi2_median"] = own[own.size() / 2];
    state.counters["chi2_mean_set"] = setSum / double(set.size());
    state.counters["links"] = double(own.size());
    state.counters["recordings"] = double(folders.size());
}

BENCHMARK_CAPTURE(BM_ImuLinkChiSquareAtTruth, walk_stereo, std::string("walk-stereo"), 1.0)->Iterations(1);
BENCHMARK_CAPTURE(BM_ImuLinkChiSquareAtTruth, shake_stereo, std::string("shake-stereo"), 1.0)->Iterations(1);
BENCHMARK_CAPTURE(BM_ImuLinkChiSquareAtTruth, noisy_imu_stereo, std::string("noisy-imu-stereo"), 2.0)->Iterations(1);

} // namespace

} // namespace bench_imu_link_consistency
