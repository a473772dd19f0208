// Corner detection of a whole calibration dataset on the worker pool: images
// per second with 1 worker (the reference: one detector at a time) and with
// the pool's 10, on the synthetic AprilGrid recording of
// tools/synthetic/calibration.py (made once under build/synthetic), decoded
// beforehand so that only detection is timed.

#include "calibration/corners/corner_detection.h"
#include "orvanta/calibration/dataset_io_jsonl.h"
#include "util/io/process.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>

namespace bench_calibration_detection {

namespace {

// Returns the recording's folder, generating it only when data.jsonl is absent, so later runs read
// the same images.
std::string aprilGridRecording() {
    const std::string folder = std::string(ORVANTA_BUILD_DIR) + "/synthetic/calibration-aprilgrid";
    if (!std::filesystem::exists(folder + "/data.jsonl")) {
        // A folder without data.jsonl is cleared first, so files left from an earlier attempt do
        // not mix with the new recording.
        std::filesystem::remove_all(folder);
        auto generator = util::ChildProcess::start({"/usr/bin/python3",
                                                    std::string(ORVANTA_SOURCE_DIR) + "/tools/synthetic/calibration.py",
                                                    "--out", folder, "--target", "aprilgrid", "--frames", "40"},
                                                   {});
        // wait() blocks until the generator exits; without it the caller could load a recording
        // that is still being written.
        if (generator->wait() != 0) throw std::runtime_error("generating " + folder + " failed");
    }
    return folder;
}

// The recording with every image already decoded.
class DecodedDataset : public calibcore::VioDataset {
public:
    // The parameter hides the member of the same name and is null after the move, so the body has
    // to reach the dataset through this->source. Every frame's images are held in memory from here
    // on.
    explicit DecodedDataset(std::shared_ptr<calibcore::VioDataset> source) : source(std::move(source)) {
        for (std::int64_t t : this->source->frameTimestamps()) images[t] = this->source->imagesAt(t);
    }
    std::size_t cameraCount() const override { return source->cameraCount(); }
    bool hasImu() const override { return source->hasImu(); }
    const std::vector<std::int64_t> &cameraTimestamps(int c) const override { return source->cameraTimestamps(c); }
    const std::vector<std::int64_t> &frameTimestamps() const override { return source->frameTimestamps(); }
    const std::vector<std::int64_t> &recordedFrameTimestamps() const override {
        return source->recordedFrameTimestamps();
    }
    const calibcore::AccelDataList &accelerometerSamples() const override { return source->accelerometerSamples(); }
    const calibcore::GyroDataList &gyroscopeSamples() const override { return source->gyroscopeSamples(); }
    const std::vector<std::int64_t> &poseTimestamps() const override { return source->poseTimestamps(); }
    const calibcore::PoseList &poses() const override { return source->poses(); }
    std::int64_t poseTimeOffsetNs() const override { return source->poseTimeOffsetNs(); }
    // Hands out a copy of the stored list. The map does not change after construction, and a time
    // that frameTimestamps() does not list throws std::out_of_range.
    std::vector<calibcore::DatasetImage> imagesAt(std::int64_t t) override { return images.at(t); }
    void resolution(int &w, int &h) const override { source->resolution(w, h); }
    const calibcore::Calibration<double> *baseCalibration() const override { return source->baseCalibration(); }

private:
    // Kept for the object's lifetime, because the accessors above return references and pointers
    // obtained from it.
    std::shared_ptr<calibcore::VioDataset> source;
    std::map<std::int64_t, std::vector<calibcore::DatasetImage>> images;
};

void BM_DetectCorners(benchmark::State &state) {
    const std::string folder = aprilGridRecording();
    calibcore::LoadDatasetArgs args;
    args.dataset_path = folder;
    DecodedDataset dataset(orvanta::calibration::load_jsonl(args));
    nlohmann::json truth;
    std::ifstream(folder + "/calibration_truth.json") >> truth;
    // The target description comes from the recording itself, so the detector looks for the grid
    // that was rendered.
    calibcore::CalibrationPattern pattern(truth.at("target").dump());
    const std::size_t workers = std::size_t(state.range(0));
    std::size_t images = 0;
    std::size_t corners = 0;
    for (auto _ : state) {
        calibcore::CornerMap accepted, rejected;
        calibcore::detectCornersParallel(
            dataset, [&] { return pattern.makePattern(); }, pattern.corners3d.size(), accepted, rejected, workers);
        // Images add up over the passes while corners restart at zero: with 80 accepted entries
        // per pass, two passes give 160 images, but the corner counter shows the last pass alone.
        images += accepted.size();
        corners = 0;
        for (const auto &entry : accepted) corners += entry.second.corners.size();
    }
    // The library divides this total by the elapsed time, so it must cover all passes.
    state.SetItemsProcessed(std::int64_t(images));
    state.counters["corners"] = double(corners);
}

// Wall time is needed because the default, the calling thread's CPU time, leaves out work done on
// other threads.
BENCHMARK(BM_DetectCorners)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

} // namespace

} // namespace bench_calibration_detection
