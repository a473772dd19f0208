// Synthetic calibration recordings (tools/synthetic/calibration.py, made once and kept under
// build/synthetic) opened as calibration datasets: decoding speed beside reading the same raw
// frames straight from an ffmpeg pipe, and each target kind's detection accuracy against the
// recording's true corner pixels (radial-tangential camera 0, fisheye camera 1).

#include "calibcore/calibration/calibration_pattern.h"
#include "orvanta/calibration/dataset_io_jsonl.h"
#include "util/io/process.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace bench_calibration_recording {

namespace {

std::string recordingFolder(const std::string &target) {
    const std::string folder = std::string(ORVANTA_BUILD_DIR) + "/synthetic/calibration-" + target;
    // data.jsonl is the only sign of a usable recording: with it the folder is reused as it is,
    // without it leftovers are cleared and the generator runs. After a change to the generator
    // script, delete the folder to get new data.
    if (!std::filesystem::exists(folder + "/data.jsonl")) {
        std::filesystem::remove_all(folder);
        auto generator = util::ChildProcess::start({"/usr/bin/python3",
                                                    std::string(ORVANTA_SOURCE_DIR) + "/tools/synthetic/calibration.py",
                                                    "--out", folder, "--target", target, "--frames", "40"},
                                                   {});
        // A failed run throws, so no folder is returned for it and the benchmark stops.
        if (generator->wait() != 0) throw std::runtime_error("generating " + folder + " failed");
    }
    return folder;
}

calibcore::LoadDatasetArgs argsFor(const std::string &folder) {
    calibcore::LoadDatasetArgs args;
    args.dataset_path = folder;
    return args;
}

void BM_RecordingDatasetDecoding(benchmark::State &state) {
    const std::string folder = recordingFolder("aprilgrid");
    std::size_t images = 0;
    for (auto _ : state) {
        // Opened anew in each iteration, so the time includes opening the dataset as well as
        // fetching its images.
        auto dataset = orvanta::calibration::load_jsonl(argsFor(folder));
        for (std::int64_t t : dataset->frameTimestamps()) images += dataset->imagesAt(t).size();
    }
    state.SetItemsProcessed(std::int64_t(images));
}

void BM_FfmpegPipeDecoding(benchmark::State &state) {
    const std::string folder = recordingFolder("aprilgrid");
    std::size_t images = 0;
    // One 8-bit gray frame of 307200 bytes; the image count is right just for 640x480 videos.
    std::vector<char> buffer(640 * 480);
    for (auto _ : state) {
        for (const char *name : {"/data.mkv", "/data2.mkv"}) {
            util::ChildProcess::Streams streams;
            streams.output = util::ChildProcess::Stream::PIPE;
            auto child = util::ChildProcess::start(
                {"ffmpeg", "-v", "quiet", "-i", folder + name, "-f", "rawvideo", "-pix_fmt", "gray", "-"}, streams);
            std::size_t got = 0;
            // A read may return part of a frame, so pieces are gathered until the buffer is full.
            // The request is capped at what is missing: after four pieces of 65536 bytes, 45056
            // remain. Since got is reset at a full frame, the request is never empty, and a return
            // of 0 means the end of the output.
            while (std::size_t n = child->read(buffer.data() + got, buffer.size() - got)) {
                got += n;
                if (got == buffer.size()) {
                    ++images;
                    got = 0;
                }
            }
            // Waiting comes after the output is drained; a child blocked on a full pipe would
            // otherwise not exit.
            child->wait();
        }
    }
    state.SetItemsProcessed(std::int64_t(images));
}

// Detects every image of the recording and compares each corner with the truth file's pixel of
// its id.
void detectionAccuracy(benchmark::State &state, const std::string &target) {
    const std::string folder = recordingFolder(target);
    nlohmann::json truth;
    std::ifstream(folder + "/calibration_truth.json") >> truth;
    calibcore::CalibrationPattern pattern(truth.at("target").dump());
    for (auto _ : state) {
        std::vector<double> squared[2];
        // Room for two cameras; the camera index below has to stay under 2.
        std::size_t images[2] = {0, 0};
        auto dataset = orvanta::calibration::load_jsonl(argsFor(folder));
        auto detector = pattern.makePattern();
        const auto &timestamps = dataset->frameTimestamps();
        // The index i ties a timestamp to truth["frames"][i], so the dataset has to list the
        // frames in the truth file's order without gaps.
        for (std::size_t i = 0; i < timestamps.size(); ++i) {
            const auto frame = dataset->imagesAt(timestamps[i]);
            for (std::size_t camera = 0; camera < frame.size(); ++camera) {
                calibcore::DetectedCorners accepted, rejected;
                detector->detectCorners(frame[camera].image, accepted, rejected, 0, int(camera));
                if (!accepted.corner_ids.empty()) ++images[camera];
                const auto &corners = truth["frames"][i]["corners"][camera];
                for (std::size_t k = 0; k < accepted.corner_ids.size(); ++k) {
                    const auto &p = corners[std::size_t(accepted.corner_ids[k])];
                    // A null entry has no true pixel; such a corner enters neither the count nor
                    // the error.
                    if (p.is_null()) continue;
                    squared[camera].push_back((accepted.corners[k] - Eigen::Vector2d(p[0], p[1])).squaredNorm());
                }
            }
        }
        for (int camera = 0; camera < 2; ++camera) {
            double sum = 0, worst = 0;
            for (double e : squared[camera]) {
                sum += e;
                // Kept squared until the root below: squared errors 0.04 and 0.16 give an rms of
                // 0.316 and a maximum of 0.4.
                worst = std::max(worst, e);
            }
            const std::string name = "cam" + std::to_string(camera);
            state.counters[name + "_images"] = double(images[camera]);
            state.counters[name + "_corners"] = double(squared[camera].size());
            // Without corners the mean would be 0/0, so the two pixel counters are left out while
            // the counts still show 0.
            if (!squared[camera].empty()) {
                state.counters[name + "_rms_px"] = std::sqrt(sum / double(squared[camera].size()));
                state.counters[name + "_max_px"] = std::sqrt(worst);
            }
        }
    }
}

void BM_AprilGridOnRecording(benchmark::State &state) { detectionAccuracy(state, "aprilgrid"); }
void BM_CheckerboardOnRecording(benchmark::State &state) { detectionAccuracy(state, "checkerboard"); }
void BM_CircleGridOnRecording(benchmark::State &state) { detectionAccuracy(state, "circlegrid"); }

BENCHMARK(BM_RecordingDatasetDecoding)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// Wall time is used because ffmpeg decodes in a child process, whose CPU time the default clock
// would miss.
BENCHMARK(BM_FfmpegPipeDecoding)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_AprilGridOnRecording)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CheckerboardOnRecording)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CircleGridOnRecording)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

} // namespace bench_calibration_recording
