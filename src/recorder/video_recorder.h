#ifndef ORVANTA_RECORDER_VIDEO_RECORDER_H
#define ORVANTA_RECORDER_VIDEO_RECORDER_H

// Stores the images of every camera of a recording, one video file (or raw
// frame stream) per camera index. A camera's file is made by its first
// frame, which also fixes its size and pixel layout.

#include "orvanta/types.h"
#include "recorder/recording_settings.h"
#include "recorder/recording_status.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace recorder {

// base, then camera index + 1 unless it is 0, then "." and the extension:
// data.mkv, data2.mkv, ...
std::string videoFileName(const std::string &base, int cameraIndex, const std::string &extension);

class VideoRecorder {
public:
    // Raw frame streams with JSON side files when rawVideo is set, else one
    // ffmpeg process per camera. depthOnly records depth maps only. A video
    // that cannot be completed (a failed write, an encoder that ended) is
    // passed to reportFailure, from whichever thread finds it.
    static std::unique_ptr<VideoRecorder> create(const std::string &folder, const RecordingSettings &settings,
                                                 bool rawVideo, bool depthOnly, const FailureReporter &reportFailure);

    // Finishes every camera's file.
    virtual ~VideoRecorder();

    // True when the image was recorded (or skipped by the depth-only
    // setting); false when it was not: a null image, a frame whose size or
    // layout differs from the camera's first one, a full write buffer or a
    // failed write. A row stride of 0 or less means packed rows.
    virtual bool recordFrame(int width, int height, const std::uint8_t *image, orvanta::ColorFormat format, bool depth,
                             double fps, int cameraIndex, int rowStride) = 0;

    // Camera 0, not depth, packed.
    bool recordMonoFrame(int width, int height, const std::uint8_t *image, orvanta::ColorFormat format, double fps);
    // Cameras 0 and 1.
    std::array<bool, 2> recordStereoFrames(int width, int height, const std::uint8_t *first, const std::uint8_t *second,
                                           orvanta::ColorFormat format, double fps);
    // The depth map (when given) as camera `firstCamera`, the images (when the
    // image format is not NONE) as the next two cameras.
    std::array<bool, 3> recordStereoDepthFrames(int width, int height, int depthWidth, int depthHeight,
                                                const std::uint8_t *depth, orvanta::ColorFormat depthFormat,
                                                const std::uint8_t *first, const std::uint8_t *second,
                                                orvanta::ColorFormat imageFormat, double fps, int firstCamera = 0);
    // Colour as camera 0 and depth as camera 1, only when both are given;
    // flags in camera order.
    std::array<bool, 2> recordRGBDFrames(int width, int height, int depthWidth, int depthHeight,
                                         const std::uint8_t *color, const std::uint8_t *depth,
                                         orvanta::ColorFormat colorFormat, orvanta::ColorFormat depthFormat,
                                         double fps);
    bool recordDepthFrame(int width, int height, const std::uint8_t *depth, orvanta::ColorFormat format,
                          int cameraIndex, double fps);
    // Two stereo-depth devices on cameras 0-2 and 3-5.
    std::array<bool, 6> recordDualStereoDepthFrames(int width, int height, int depthWidth, int depthHeight,
                                                    const std::uint8_t *depthA, const std::uint8_t *depthB,
                                                    orvanta::ColorFormat depthFormat, const std::uint8_t *imageA1,
                                                    const std::uint8_t *imageA2, const std::uint8_t *imageB1,
                                                    const std::uint8_t *imageB2, orvanta::ColorFormat imageFormat,
                                                    double fps);
};

// What fixes a camera's file: the first frame's size and pixel layout.
struct CameraLayout {
    int width = 0;
    int height = 0;
    orvanta::ColorFormat format = orvanta::ColorFormat::NONE;
    bool depth = false;
    int rowStride = 0;
};

// False, with a warning, when a frame does not match its camera's layout:
// writing it would over-read the image or misalign the video.
bool frameMatchesCamera(const CameraLayout &camera, const CameraLayout &frame, int cameraIndex);

class CpuRecorder {
public:
    // A recorder that writes nothing.
    static std::unique_ptr<CpuRecorder> createStub();
    virtual ~CpuRecorder();
    // The data line of a CPU-load sample at this time; empty for none.
    virtual std::string line(double time) = 0;
};

} // namespace recorder

#endif
