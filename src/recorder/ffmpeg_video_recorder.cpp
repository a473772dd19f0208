/*
 * Records raw camera frames through one ffmpeg pipe per camera index. The first frame of a camera
 * settles its layout and starts its pipe; later frames must match that layout and go to the same
 * pipe. Free functions turn the settings and the layout into the pipe options from which the
 * ffmpeg command is built. Destroying the recorder destroys its pipes one after another, and each
 * waits for its own ffmpeg to finish.
 */
#include "recorder/ffmpeg_recording_pipe.h"
#include "recorder/video_recorder_kinds.h"
#include "util/base/error.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace recorder {
namespace {

// What a color format means to ffmpeg. input and bytesPerPixel must agree with the image memory,
// depthCodec picks settings.depthCodec over settings.videoCodec, and output applies unless the
// settings name a pixel format.
struct PixelFormat {
    const char *input;
    std::uint64_t bytesPerPixel;
    bool depthCodec;
    const char *output;
};

// The depth flag changes the result for GRAY alone: a gray depth map stays "gray" and takes the
// depth codec, while a gray image becomes "yuv420p" with the video codec. GRAY16 counts as depth
// whatever the flag says.
PixelFormat pixelFormatFor(orvanta::ColorFormat format, bool depth) {
    switch (format) {
    case orvanta::ColorFormat::GRAY:
        return depth ? PixelFormat{"gray", 1, true, "gray"} : PixelFormat{"gray", 1, false, "yuv420p"};
    case orvanta::ColorFormat::RGB: return {"rgb24", 3, false, "yuv420p"};
    case orvanta::ColorFormat::RGBA: return {"rgb32", 4, false, "yuv420p"};
    case orvanta::ColorFormat::BGR: return {"bgr24", 3, false, "yuv420p"};
    case orvanta::ColorFormat::BGRA: return {"bgr32", 4, false, "yuv420p"};
    case orvanta::ColorFormat::GRAY16: return {"gray16le", 2, true, "gray16le"};
    case orvanta::ColorFormat::TWO_CHANNEL: return {"yuyv422", 2, false, "yuv420p"};
    default: util::throwError("Unsupported recorder color format %d", int(format));
    }
}

std::string containerFor(const std::string &extension) {
    if (extension == "ts") return "mpegts";
    if (extension == "mkv") return "matroska";
    if (extension == "h264") return "h264";
    if (extension == "mp4") return "mp4";
    util::warn("Unregonized video container '%s', video may not be recorded correctly", extension.c_str());
    // An empty name does not stop the recording: with the write buffer on,
    // ffmpegRecordingCommand() uses "mpegts" in its place.
    return "";
}

} // namespace

FfmpegRecordingPipeOptions pipeOptionsFrom(const RecordingSettings &settings) {
    FfmpegRecordingPipeOptions options;
    options.pipe = settings.pipe;
    return options;
}

FfmpegRecordingPipeOptions cameraPipeOptions(const RecordingSettings &settings, const std::string &folder,
                                             const CameraLayout &layout, double fps, int cameraIndex) {
    const PixelFormat format = pixelFormatFor(layout.format, layout.depth);
    FfmpegRecordingPipeOptions options = pipeOptionsFrom(settings);
    options.inputPixelFormat = format.input;
    options.bytesPerPixel = format.bytesPerPixel;
    options.codec = format.depthCodec ? settings.depthCodec : settings.videoCodec;
    options.outputPixelFormat = settings.outputPixelFormat.empty() ? format.output : settings.outputPixelFormat;
    options.container = containerFor(settings.videoExtension);
    options.fps = fps;
    options.width = layout.width;
    options.height = layout.height;
    options.rowStride = layout.rowStride;
    options.inputFormat = "rawvideo";
    options.outputFile = videoFileName(folder + "/data", cameraIndex, settings.videoExtension);
    return options;
}

namespace {

struct Camera {
    CameraLayout layout;
    std::unique_ptr<FfmpegRecordingPipe> pipe;
};

class FfmpegRecorderImpl : public VideoRecorder {
public:
    FfmpegRecorderImpl(const std::string &folder, const RecordingSettings &settings, bool depthOnly,
                       FailureReporter reportFailure)
        : settings(settings), folder(folder), depthOnly(depthOnly), reportFailure(std::move(reportFailure)) {}

    bool recordFrame(int width, int height, const std::uint8_t *image, orvanta::ColorFormat format, bool depth,
                     double fps, int cameraIndex, int rowStride) override {
        if (!image) return false;
        // True here means that the frame needs no recording, not that it was recorded.
        if (depthOnly && !depth) return true;
        const CameraLayout layout{width, height, format, depth, rowStride};
        auto found = cameras.find(cameraIndex);
        if (found == cameras.end()) {
            // If createPipe() throws, nothing is stored, so the camera's next frame tries again
            // with its own layout.
            Camera camera{layout, createPipe(layout, fps, cameraIndex)};
            found = cameras.emplace(cameraIndex, std::move(camera)).first;
        } else if (!frameMatchesCamera(found->second.layout, layout, cameraIndex)) {
            return false;
        }
        // The fullest ring decides for all cameras: with fills of 0.2 and 0.95 and a threshold of
        // 0.9, a frame for the emptier camera is refused too. A raw frame refused here never
        // reaches ffmpeg and costs one picture, whereas a chunk dropped by a full ring damages the
        // encoded file.
        double fullest = 0;
        for (const auto &entry : cameras) {
            const double fill = entry.second.pipe->bufferFill();
            if (!std::isnan(fill)) fullest = std::max(fullest, fill);
        }
        if (fullest > settings.fullThreshold) {
            util::warn("ffmpegWriteBuffer is full, camera frame will not be recorded. For troubleshooting steps, refer "
                       "to the user manual.");
            return false;
        }
        return found->second.pipe->writeFrame(image);
    }

private:
    std::unique_ptr<FfmpegRecordingPipe> createPipe(const CameraLayout &layout, double fps, int cameraIndex) {
        // A zero would drop the size from the ffmpeg command, and a negative value would become a
        // huge std::size_t in the pipe.
        if (layout.width <= 0 || layout.height <= 0) {
            util::throwError("Cannot record camera %d frames of %dx%d pixels.", cameraIndex, layout.width,
                             layout.height);
        }
        FfmpegRecordingPipeOptions options = cameraPipeOptions(settings, folder, layout, fps, cameraIndex);
        options.reportFailure = reportFailure;
        return FfmpegRecordingPipe::create(options);
    }

    const RecordingSettings settings;
    const std::string folder;
    const bool depthOnly;
    const FailureReporter reportFailure;
    std::map<int, Camera> cameras;
};

} // namespace

std::unique_ptr<VideoRecorder> createFfmpegVideoRecorder(const std::string &folder, const RecordingSettings &settings,
                                                         bool depthOnly, const FailureReporter &reportFailure) {
    return std::make_unique<FfmpegRecorderImpl>(folder, settings, depthOnly, reportFailure);
}

} // namespace recorder
