/*
 * Serves a single video file as a one-camera dataset without IMU samples or poses. The constructor
 * starts the decoder, counts the frames, reads the size and lays out evenly spaced timestamps that
 * do not depend on the video's own timing. imagesAt() hands out the next decoded frame whatever
 * time it is asked for. Without preloading, callers must therefore walk through the timestamps in
 * order, once each.
 */
#include "orvanta/calibration/dataset_io_video.h"

#include "orvanta/calibration/dataset_frame.h"
#include "orvanta/calibration/video_input_ffmpeg.h"
#include "util/base/error.h"

#include <cstdio>
#include <stdexcept>
#include <unordered_map>

namespace orvanta {
namespace calibration {
namespace {

// Frames are spaced 0.1 s apart: frame 3 gets the timestamp 300000000.
constexpr std::int64_t VIDEO_FRAME_STEP_NS = 100000000;

class VideoVioDataset : public calibcore::VioDataset {
public:
    explicit VideoVioDataset(const calibcore::LoadDatasetArgs &args) : args(args) {
        // The decoder starts first: its start-up runs while the frames are
        // counted, and its stream header tells the size.
        video = FfmpegVideoInput::startGray(args.dataset_path, args.video_filter);
        probeFrameCount(args.dataset_path, frameCount);
        if (!video->readStreamHeader()) util::throwReportedError("Failed to determine input video resolution.");
        width = video->width;
        height = video->height;
        if (frameCount == 0) util::throwReportedError("Failed to count frames in input video.");
        timestamps.reserve(frameCount);
        for (std::size_t i = 0; i < frameCount; ++i) timestamps.push_back(std::int64_t(i) * VIDEO_FRAME_STEP_NS);
        if (args.preload_images) {
            std::printf("Loading videos/images into RAM. This may take a while.\n");
            // Runs in timestamp order, which ties each decoded frame to its time. The results are
            // dropped here because imagesAt() caches them.
            for (std::int64_t t : timestamps) imagesAt(t);
        }
    }

    std::size_t cameraCount() const override { return 1; }
    bool hasImu() const override { return false; }
    // There is one camera, so the index is ignored and its times are the frame times.
    const std::vector<std::int64_t> &cameraTimestamps(int) const override { return frameTimestamps(); }
    const std::vector<std::int64_t> &frameTimestamps() const override { return timestamps; }
    const std::vector<std::int64_t> &recordedFrameTimestamps() const override { return timestamps; }
    const calibcore::AccelDataList &accelerometerSamples() const override { return accelerometer; }
    const calibcore::GyroDataList &gyroscopeSamples() const override { return gyroscope; }
    const std::vector<std::int64_t> &poseTimestamps() const override { return poseTimes; }
    const calibcore::PoseList &poses() const override { return poseList; }
    std::int64_t poseTimeOffsetNs() const override { return 0; }
    void resolution(int &w, int &h) const override {
        w = width;
        h = height;
    }
    const calibcore::Calibration<double> *baseCalibration() const override { return nullptr; }

    // The timestamp serves only as the cache key; it does not seek in the video. The list holds
    // one image, or none when the read fails or the frame is empty.
    std::vector<calibcore::DatasetImage> imagesAt(std::int64_t timestamp) override {
        auto cached = cache.find(timestamp);
        if (cached != cache.end()) return cached->second;

        std::vector<calibcore::DatasetImage> result;
        cv::Mat frame;
        if (video->readFrame(frame) && frame.rows > 0 && frame.cols > 0) {
            calibcore::DatasetImage image;
            image.image = datasetImageFromFrame(frame, previousFrame, args.duplicate_image_tolerance);
            result.push_back(image);
        }
        // Empty results are cached as well. If the decoder delivers fewer frames than were
        // counted, the last timestamps answer with an empty list and no further read.
        if (args.preload_images) cache[timestamp] = result;
        return result;
    }

private:
    calibcore::LoadDatasetArgs args;
    std::unique_ptr<FfmpegVideoInput> video;
    std::vector<std::int64_t> timestamps;
    std::unordered_map<std::int64_t, std::vector<calibcore::DatasetImage>> cache;
    // The last frame that was not a duplicate, kept by datasetImageFromFrame() for the next
    // comparison.
    cv::Mat previousFrame;
    int width = -1;
    int height = -1;
    std::size_t frameCount = 0;
    // The IMU and pose lists stay empty. They exist because the accessors return references and
    // need something to refer to.
    calibcore::AccelDataList accelerometer;
    calibcore::GyroDataList gyroscope;
    std::vector<std::int64_t> poseTimes;
    calibcore::PoseList poseList;
};

} // namespace

std::shared_ptr<calibcore::VioDataset> load_video(const calibcore::LoadDatasetArgs &args) {
    return std::make_shared<VideoVioDataset>(args);
}

} // namespace calibration
} // namespace orvanta
