#include "orvanta/calibration/dataset_io_jsonl.h"

#include "orvanta/calibration/base_calibration.h"
#include "orvanta/calibration/dataset_frame.h"
#include "orvanta/calibration/imu_sample_synchronizer.h"
#include "orvanta/calibration/jsonl_reader.h"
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
// Reference orientations shorter than this cannot be normalised.
constexpr double MIN_QUATERNION_NORM = 1e-9;

std::int64_t secondsToNs(double seconds) { return static_cast<std::int64_t>(seconds * 1e9); }

class JsonlVioDataset : public calibcore::VioDataset {
public:
    explicit JsonlVioDataset(const calibcore::LoadDatasetArgs &args) : args(args) {}

    void open();

    std::size_t cameraCount() const override { return numCameras; }
    bool hasImu() const override { return true; }
    const std::vector<std::int64_t> &cameraTimestamps(int camera) const override {
        auto found = cameraTimes.find(camera);
        if (found == cameraTimes.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
        return found->second;
    }
    const std::vector<std::int64_t> &frameTimestamps() const override { return frameTimes; }
    const std::vector<std::int64_t> &recordedFrameTimestamps() const override { return recordedFrameTimes; }
    const calibcore::AccelDataList &accelerometerSamples() const override { return accelerometer; }
    const calibcore::GyroDataList &gyroscopeSamples() const override { return gyroscope; }
    const std::vector<std::int64_t> &poseTimestamps() const override { return poseTimes; }
    const calibcore::PoseList &poses() const override { return poseList; }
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
    void recordImuSample(double time, const Eigen::Vector3d &gyro, const Eigen::Vector3d &accel);
    void recordPose(const JsonlReader::Pose &pose);
    void recordFramesLine(const std::vector<JsonlReader::FrameParameters> &frames);
    double relativeTo(double time) {
        if (t0 == -1.0) t0 = time;
        return time - t0;
    }
    void skipLine(std::size_t line);

    std::size_t numCameras = 0;
    bool imageFolderInput = false;
    bool preloadImages = false;
    std::vector<std::string> inputPaths;
    int width = -1;
    int height = -1;
    double t0 = -1.0;
    std::vector<std::int64_t> frameTimes;
    std::unordered_map<int, std::vector<std::int64_t>> cameraTimes;
    std::vector<std::int64_t> recordedFrameTimes;
    // Every frames line in file order with the cameras that carried an image:
    // this indexes the video frames.
    std::vector<std::int64_t> lineTimestamps;
    std::vector<std::vector<bool>> lineMasks;
    std::unordered_map<std::int64_t, std::vector<bool>> cameraMasks; // first line of each timestamp
    std::unordered_map<std::int64_t, std::vector<calibcore::DatasetImage>> imageCache;
    std::vector<cv::Mat> previousImages;
    calibcore::AccelDataList accelerometer;
    calibcore::GyroDataList gyroscope;
    std::vector<std::int64_t> poseTimes;
    calibcore::PoseList poseList;
    std::size_t nextLine = 0;
    std::uint64_t imageSetsRead = 0;
    std::vector<std::unique_ptr<FfmpegVideoInput>> videoInputs;
    calibcore::LoadDatasetArgs args;
};

void JsonlVioDataset::findCameraInputs() {
    for (int i = 0; i < MAX_CAMERAS; ++i) {
        const std::string number = i == 0 ? std::string() : std::to_string(i + 1);
        const std::string imageFolder = joinPath(args.dataset_path, "video" + number);
        if (std::filesystem::exists(imageFolder)) {
            imageFolderInput = true;
            inputPaths.push_back(imageFolder);
            continue;
        }
        const std::string video = findVideoFile(joinPath(args.dataset_path, "data" + number));
        if (video.empty()) break;
        inputPaths.push_back(video);
        const int earlierWidth = width, earlierHeight = height;
        probeResolution(video, width, height);
        if (width < 1 || height < 1) util::throwReportedError("Failed to determine input video resolution.");
        if (earlierWidth >= 0 && (earlierWidth != width || earlierHeight != height)) {
            util::throwReportedError("Multiple cameras with different resolutions are not supported. Found %dx%d "
                                     "and %dx%d",
                                     earlierWidth, earlierHeight, width, height);
        }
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
    numCameras = inputPaths.size();
    for (std::size_t j = 0; j < numCameras; ++j) cameraTimes[int(j)];
    preloadImages = args.preload_images && !imageFolderInput;

    ImuSampleSynchronizer synchronizer;
    synchronizer.onSample = [this](double t, double gx, double gy, double gz, double ax, double ay, double az) {
        recordImuSample(t, Eigen::Vector3d(gx, gy, gz), Eigen::Vector3d(ax, ay, az));
    };
    JsonlReader reader;
    reader.onGyroscope = [&synchronizer](double t, double x, double y, double z) {
        synchronizer.addGyroscope(t, x, y, z);
    };
    reader.onAccelerometer = [&synchronizer](double t, double x, double y, double z) {
        synchronizer.addAccelerometer(t, x, y, z);
    };
    reader.onPose = [this](JsonlReader::Pose pose) { recordPose(pose); };
    reader.onFrames = [this](std::vector<JsonlReader::FrameParameters> frames) { recordFramesLine(frames); };
    if (preloadImages) std::printf("Loading videos/images into RAM. This may take a while.\n");
    reader.read(joinPath(args.dataset_path, "data.jsonl"), args.pose_name);
}

void JsonlVioDataset::recordImuSample(double time, const Eigen::Vector3d &gyro, const Eigen::Vector3d &accel) {
    const std::int64_t timestamp = secondsToNs(relativeTo(time));
    calibcore::AccelData a;
    a.timestamp_ns = timestamp;
    a.data = accel;
    accelerometer.push_back(a);
    calibcore::GyroData g;
    g.timestamp_ns = timestamp;
    g.data = gyro;
    gyroscope.push_back(g);
}

void JsonlVioDataset::recordPose(const JsonlReader::Pose &pose) {
    const std::int64_t timestamp = secondsToNs(relativeTo(pose.time));
    const Eigen::Quaterniond orientation(pose.orientationW, pose.orientationX, pose.orientationY, pose.orientationZ);
    if (!(orientation.norm() >= MIN_QUATERNION_NORM)) {
        std::fprintf(stderr, "Warning: reference pose at %.9f s has no usable orientation, skipped\n", pose.time);
        return;
    }
    if (!poseTimes.empty() && poseTimes.back() >= timestamp) {
        std::fprintf(stderr, "Warning: duplicate timestamp in pose data\n");
        return;
    }
    poseTimes.push_back(timestamp);
    poseList.push_back(util::SE3<double>::fromTranslationQuaternion(
        Eigen::Vector3d(pose.positionX, pose.positionY, pose.positionZ), orientation.normalized()));
}

void JsonlVioDataset::recordFramesLine(const std::vector<JsonlReader::FrameParameters> &frames) {
    const double time = frames[0].time;
    relativeTo(time);
    const std::int64_t timestamp = secondsToNs(time - t0 + args.shift_frame_timestamps_seconds);
    const std::int64_t recorded = secondsToNs(time);
    // A line listing fewer cameras than the dataset has: the others carry no
    // image in it.
    std::vector<bool> mask(numCameras, false);
    for (std::size_t j = 0; j < numCameras && j < frames.size(); ++j) {
        mask[j] = frames[j].hasBitmap;
        if (mask[j]) cameraTimes[int(j)].push_back(timestamp);
    }
    cameraMasks.emplace(timestamp, mask);
    lineTimestamps.push_back(timestamp);
    lineMasks.push_back(mask);
    if (frameTimes.empty() || timestamp > frameTimes.back()) {
        frameTimes.push_back(timestamp);
        recordedFrameTimes.push_back(recorded);
        if (preloadImages) imagesAt(timestamp);
    }
}

void JsonlVioDataset::skipLine(std::size_t line) {
    // Each video holds a frame only for the lines that carried its camera.
    cv::Mat discarded;
    for (std::size_t j = 0; j < numCameras; ++j) {
        if (lineMasks[line][j]) videoInputs[j]->readFrame(discarded);
    }
}

std::vector<calibcore::DatasetImage> JsonlVioDataset::imagesAt(std::int64_t timestamp) {
    auto cached = imageCache.find(timestamp);
    if (cached != imageCache.end()) return cached->second;
    if (!imageFolderInput && videoInputs.empty()) {
        for (const std::string &path : inputPaths) {
            videoInputs.push_back(std::make_unique<FfmpegVideoInput>(path, args.video_filter));
        }
    }
    if (!imageFolderInput) {
        while (nextLine < lineTimestamps.size() && lineTimestamps[nextLine] < timestamp) skipLine(nextLine++);
        if (nextLine < lineTimestamps.size() && lineTimestamps[nextLine] != timestamp) {
            util::throwReportedError("Unexpected timestamp after skipping frames.");
        }
    }
    const std::vector<bool> &mask = nextLine < lineMasks.size() ? lineMasks[nextLine] : cameraMasks.at(timestamp);
    ++nextLine;

    std::vector<calibcore::DatasetImage> result(numCameras);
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
            frame = cv::Mat::zeros(height, width, CV_8UC1);
        }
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
