#ifndef ORVANTA_RECORDER_FRAME_LINES_H
#define ORVANTA_RECORDER_FRAME_LINES_H

// The frames lines of a recording's data file and the FREAK descriptor files
// of frame sets. Owns the frame counter and the per-camera counters, so one
// instance belongs to the one thread that writes the lines, in call order.
// Every entry starts from its template: nothing of one line reaches the next.

#include "calibration/camera_parameters.h"
#include "orvanta/types.h"
#include "recorder/recording_status.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

using OptionalIntrinsics = std::optional<api::CameraParameters>;

// One FREAK key point as stored in a descriptor file.
constexpr std::size_t FREAK_RECORD_BYTES = 78;
using FreakRecord = std::array<std::uint8_t, FREAK_RECORD_BYTES>;

struct FrameSetCamera {
    int width = 0;
    int height = 0;
    bool isDepth = false;
    float depthScale = 0.0f;
    float exposureTime = 0.0f;
    float gain = 0.0f;
    // No image of this camera was recorded.
    bool missing = false;
    std::vector<orvanta::MonocularFeature> features;
    // Present only when the frame carried FREAK key points.
    std::vector<FreakRecord> descriptors;
};

// A depth map with the features found on it and the image cameras recorded
// with it. An aligned map has the images' size; an unaligned one its own.
struct DepthLine {
    double time = 0;
    int width = 0; // of the images, and of an aligned depth map
    int height = 0;
    bool aligned = true;
    int depthWidth = 0; // of an unaligned depth map
    int depthHeight = 0;
    std::vector<orvanta::MonocularFeature> features;
    bool hasDepthMap = false;
    std::int32_t depthFormat = 0;
    double depthScale = 1.0;
    int depthCamera = 0;
    // NONE: the line has no image entries.
    std::int32_t imageFormat = 0;
    std::size_t imageCount = 2; // at most 2
    std::array<int, 2> imageCameras = {1, 2};
    // Depth, first image, second image.
    std::array<bool, 3> recorded = {true, true, true};
};

struct RgbdLine {
    double time = 0;
    int width = 0;
    int height = 0;
    int depthWidth = 0;
    int depthHeight = 0;
    std::int32_t colorFormat = 0;
    std::int32_t depthFormat = 0;
    double depthScale = 1.0;
    bool aligned = true;
    // Colour, depth.
    std::array<bool, 2> recorded = {true, true};
};

class FrameLines {
public:
    // A descriptor file that cannot be written is passed to reportFailure.
    FrameLines(std::string folder, FailureReporter reportFailure);

    // format is NONE when the image was not recorded; features may be null
    // (the entry then has no "features").
    std::string mono(double time, int width, int height, const OptionalIntrinsics &intrinsics, std::int32_t format,
                     const std::vector<orvanta::MonocularFeature> *features);
    std::string stereoFeatures(double time, int width, int height, const std::vector<orvanta::StereoFeature> &features);
    std::string stereoFrame(double time, int width, int height, const std::array<OptionalIntrinsics, 2> &intrinsics,
                            std::int32_t format, const std::array<bool, 2> &recorded);
    std::string depth(const DepthLine &line);
    std::string rgbd(const RgbdLine &line);
    // Also writes the descriptor files of the cameras that carry them.
    std::string frameSet(double time, const std::vector<FrameSetCamera> &cameras);

private:
    nlohmann::json cameraEntry(int camera, int width, int height, const OptionalIntrinsics &intrinsics,
                               std::int32_t format) const;
    // A camera entry carrying the camera's own running frame number.
    nlohmann::json numberedCameraEntry(int camera, int width, int height, const OptionalIntrinsics &intrinsics,
                                       std::int32_t format);
    int cameraCounter(int camera);
    std::string finishLine(double time, nlohmann::json frames);
    std::string writeDescriptors(int camera, const std::vector<FreakRecord> &records);
    // A file of the recording folder, by its name there.
    void writeFile(const std::string &name, const std::string &content) const;

    const std::string folder;
    const FailureReporter reportFailure;
    int frameCounter = 0;
    std::map<int, int> cameraCounters;
    bool layoutWritten = false;
    const nlohmann::json entryTemplate;
    const nlohmann::json depthEntryTemplate;
};

nlohmann::json featureList(const std::vector<orvanta::MonocularFeature> &features);

} // namespace recorder

#endif
