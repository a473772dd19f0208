/*
 * Serves a recorded folder as a dataset: data.jsonl gives the times, IMU samples and poses, and
 * one video per camera gives the images. load_jsonl() checks the folder, then open() finds the
 * inputs, starts the decoders and reads the timeline that the accessors return. The decoders move
 * forward only, so without preloading imagesAt() must be asked for rising timestamps. With
 * preloading, imagesAt() already runs for each new frame time while the timeline is still being
 * read, and later calls are answered from the cache.
 */
#include "orvanta/calibration/dataset_io_jsonl.h"

#include "orvanta/calibration/base_calibration.h"
#include "orvanta/calibration/dataset_frame.h"
#include "orvanta/calibration/jsonl_timeline.h"
#include "orvanta/calibration/util.h"
#include "orvanta/calibration/video_input_ffmpeg.h"
#include "util/base/error.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <unordered_map>

namespace orvanta {
namespace calibration {
namespace {

constexpr int MAX_CAMERAS = 8;

class JsonlVioDataset : public calibcore::VioDataset {
public:
    explicit JsonlVioDataset(const calibcore::LoadDatasetArgs &args) : args(args) {}

    void open();

    std::size_t cameraCount() const override { return numCameras; }
    bool hasImu() const override { return true; }
    // Each camera below cameraCount() has an entry, empty if it never had an image, because the
    // timeline builder creates them up front. Another index throws.
    const std::vector<std::int64_t> &cameraTimestamps(int camera) const override {
        auto found = timeline.cameraTimes.find(camera);
        if (found == timeline.cameraTimes.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
        return found->second;
    }
    const std::vector<std::int64_t> &frameTimestamps() const override { return timeline.frameTimes; }
    const std::vector<std::int64_t> &recordedFrameTimestamps() const override { return timeline.recordedFrameTimes; }
    const calibcore::AccelDataList &accelerometerSamples() const override { return timeline.accelerometer; }
    const calibcore::GyroDataList &gyroscopeSamples() const override { return timeline.gyroscope; }
    const std::vector<std::int64_t> &poseTimestamps() const override { return timeline.poseTimes; }
    const calibcore::PoseList &poses() const override { return timeline.poses; }
    std::int64_t poseTimeOffsetNs() const override { return 0; }
    void resolution(int &w, int &h) const override {
        w = width;
        h = height;
    }
    const calibcore::Calibration<double> *baseCalibration() const override {
        return hasBaseCalibration ? &base : nullptr;
    }
    std::vector<calibcore::DatasetImage> imagesAt(std::int64_t timestamp) override;

private:
    bool hasBaseCalibration = false;
    calibcore::Calibration<double> base;

    void findCameraInputs();
    void skipLine(std::size_t line);

    std::size_t numCameras = 0;
    bool imageFolderInput = false;
    bool preloadImages = false;
    std::vector<std::string> inputPaths;
    int width = -1;
    int height = -1;
    JsonlTimeline timeline;
    // Filled only when preloading. An empty list stands for a set that could not be read.
    std::unordered_map<std::int64_t, std::vector<calibcore::DatasetImage>> imageCache;
    // Per camera, the last frame that was not a duplicate; datasetImageFromFrame() compares with
    // it and updates it.
    std::vector<cv::Mat> previousImages;
    // Index into timeline.lineTimestamps of the first line whose video frames have not been
    // consumed yet. It must advance in step with the decoders.
    std::size_t nextLine = 0;
    std::uint64_t imageSetsRead = 0;
    // One per input, empty for an image folder; started when the dataset opens.
    std::vector<std::unique_ptr<FfmpegVideoInput>> videoInputs;
    calibcore::LoadDatasetArgs args;
};

// The first camera has no number and the second has number 2: "video" or "data.mp4", then "video2"
// or "data2.mp4". A folder wins over a video of the same number. The search stops at the first
// number that has neither, so data, data2 and data4 give two cameras.
void JsonlVioDataset::findCameraInputs() {
    for (int i = 0; i < MAX_CAMERAS; ++i) {
        const std::string number = i == 0 ? std::string() : std::to_string(i + 1);
        const std::string imageFolder = joinPath(args.dataset_path, "video" + number);
        if (std::filesystem::exists(imageFolder)) {
            imageFolderInput = true;
            inputPaths.push_back(imageFolder);
            videoInputs.emplace_back();
            continue;
        }
        const std::string video = findVideoFile(joinPath(args.dataset_path, "data" + number));
        if (video.empty()) break;
        inputPaths.push_back(video);
        // Corner detection looks at gray only. Every decoder starts before
        // any is waited for: their start-up runs side by side.
        videoInputs.push_back(FfmpegVideoInput::startGray(video, args.video_filter));
    }
    for (const std::unique_ptr<FfmpegVideoInput> &input : videoInputs) {
        if (!input) continue;
        if (!input->readStreamHeader()) util::throwReportedError("Failed to determine input video resolution.");
        // A width of -1 means that no stream has been seen yet. The first stream sets the size and
        // the later ones must match it: 640x480 followed by 640x400 is refused.
        if (width >= 0 && (input->width != width || input->height != height)) {
            util::throwReportedError("Multiple cameras with different resolutions are not supported. Found %dx%d "
                                     "and %dx%d",
                                     width, height, input->width, input->height);
        }
        width = input->width;
        height = input->height;
    }
}

void JsonlVioDataset::open() {
    if (!args.base_calibration_path.empty()) {
        if (!std::filesystem::exists(args.base_calibration_path)) {
            util::throwReportedError("Base calibration not found at: %s", args.base_calibration_path.c_str());
        }
        std::cout << "Loading base calibration from " << args.base_calibration_path << std::endl;
        hasBaseCalibration = true;
        loadBaseCalibration(args.base_calibration_path, base);
    }
    findCameraInputs();
    if (inputPaths.empty()) util::throwReportedError("Failed to find any input video data.");
    // The camera count and the preload flag must be set before the timeline is read, because the
    // preload callback calls imagesAt(), which uses both.
    numCameras = inputPaths.size();
    preloadImages = args.preload_images && !imageFolderInput;

    JsonlTimelineSettings settings;
    settings.cameraCount = numCameras;
    settings.shiftFrameTimestampsSeconds = args.shift_frame_timestamps_seconds;
    settings.poseName = args.pose_name;
    NewFrameCallback preload;
    if (preloadImages) {
        // The returned images are dropped here; imagesAt() has put them in the cache.
        preload = [this](std::int64_t timestamp) { imagesAt(timestamp); };
        std::printf("Loading videos/images into RAM. This may take a while.\n");
    }
    readJsonlTimeline(joinPath(args.dataset_path, "data.jsonl"), settings, timeline, preload);
}

// Consumes the frames of one line so that the decoders stay aligned with the timeline. The caller
// advances nextLine.
void JsonlVioDataset::skipLine(std::size_t line) {
    // Each video holds a frame only for the lines that carried its camera.
    cv::Mat discarded;
    for (std::size_t j = 0; j < numCameras; ++j) {
        if (timeline.lineMasks[line][j]) videoInputs[j]->readFrame(discarded);
    }
}

std::vector<calibcore::DatasetImage> JsonlVioDataset::imagesAt(std::int64_t timestamp) {
    auto cached = imageCache.find(timestamp);
    if (cached != imageCache.end()) return cached->second;
    if (!imageFolderInput) {
        const std::vector<std::int64_t> &lines = timeline.lineTimestamps;
        while (nextLine < lines.size() && lines[nextLine] < timestamp) skipLine(nextLine++);
        // Reached when the time belongs to no line, or when its line has already been consumed, as
        // in a second request for the same time without preloading.
        if (nextLine < lines.size() && lines[nextLine] != timestamp) {
            util::throwReportedError("Unexpected timestamp after skipping frames.");
        }
    }
    // Past the last line the mask is looked up by timestamp instead, and at() throws for a time
    // that no line had.
    const std::vector<bool> &mask = nextLine < timeline.lineMasks.size() ? timeline.lineMasks[nextLine]
                                                                         : timeline.cameraMasks.at(timestamp);
    ++nextLine;

    std::vector<calibcore::DatasetImage> result(numCameras);
    // All cameras of one set share a sequence number. The counter also moves on for a set whose
    // read then fails.
    for (calibcore::DatasetImage &image : result) image.sequence = static_cast<std::int32_t>(imageSetsRead);
    ++imageSetsRead;
    if (previousImages.empty()) previousImages.resize(numCameras);

    bool shortRead = false;
    for (std::size_t j = 0; j < numCameras; ++j) {
        if (imageFolderInput) util::throwReportedError("Built without image inputs support.");
        cv::Mat frame;
        if (mask[j]) {
            if (!videoInputs[j]->readFrame(frame)) shortRead = true;
        } else {
            // The video has no frame for this line, so its decoder is left alone and a black image
            // of the stream's size fills the camera's place.
            frame = cv::Mat::zeros(height, width, CV_8UC1);
        }
        // One failed camera empties the whole set. When preloading, the empty result is cached
        // too, so a later request does not touch the decoders again.
        if (shortRead || frame.rows == 0 || frame.cols == 0) {
            if (preloadImages) imageCache[timestamp] = {};
            return {};
        }
        result[j].image = datasetImageFromFrame(frame, previousImages[j], args.duplicate_image_tolerance);
    }
    if (preloadImages) imageCache[timestamp] = result;
    return result;
}

} // namespace

// Extensions are tried in the listed order, so data.ts wins over data.mp4. A file that cannot be
// opened for reading is passed over, and an empty string means none was found.
std::string findVideoFile(const std::string &basePath) {
    for (const char *extension : {"ts", "mov", "avi", "mp4", "mkv"}) {
        const std::string path = basePath + "." + extension;
        if (std::ifstream(path).is_open()) return path;
    }
    return std::string();
}

std::shared_ptr<calibcore::VioDataset> load_jsonl(const calibcore::LoadDatasetArgs &args) {
    if (!std::filesystem::exists(args.dataset_path)) {
        util::throwReportedError("No dataset found in: %s", args.dataset_path.c_str());
    }
    auto dataset = std::make_shared<JsonlVioDataset>(args);
    dataset->open();
    return dataset;
}

} // namespace calibration
} // namespace orvanta
