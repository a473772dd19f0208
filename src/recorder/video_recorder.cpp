/*
 * Chooses between raw and ffmpeg recording and maps the various frame kinds onto numbered cameras.
 * Mono, stereo, depth and colour calls are all split into single recordFrame calls, one per image,
 * each with its own camera index. The results come back as arrays of flags in a fixed order, where
 * an image that was not supplied counts as recorded. A layout check for incoming frames and a CPU
 * recorder that yields no lines are also defined here.
 */
#include "recorder/video_recorder.h"

#include "recorder/video_recorder_kinds.h"
#include "util/base/error.h"

namespace recorder {

// File numbers start at one and the first is left out: with base "data" and extension "mkv",
// camera 0 gives data.mkv and camera 1 gives data2.mkv.
std::string videoFileName(const std::string &base, int cameraIndex, const std::string &extension) {
    return base + (cameraIndex == 0 ? "" : std::to_string(cameraIndex + 1)) + "." + extension;
}

VideoRecorder::~VideoRecorder() = default;

std::unique_ptr<VideoRecorder> VideoRecorder::create(const std::string &folder, const RecordingSettings &settings,
                                                     bool rawVideo, bool depthOnly,
                                                     const FailureReporter &reportFailure) {
    if (rawVideo) return createBinaryVideoRecorder(folder, depthOnly, reportFailure);
    return createFfmpegVideoRecorder(folder, settings, depthOnly, reportFailure);
}

bool VideoRecorder::recordMonoFrame(int width, int height, const std::uint8_t *image, orvanta::ColorFormat format,
                                    double fps) {
    return recordFrame(width, height, image, format, false, fps, 0, 0);
}

std::array<bool, 2> VideoRecorder::recordStereoFrames(int width, int height, const std::uint8_t *first,
                                                      const std::uint8_t *second, orvanta::ColorFormat format,
                                                      double fps) {
    // Recorded in its own statement, so the first image goes before the second, and the second is
    // still attempted when the first is refused.
    const bool firstRecorded = recordFrame(width, height, first, format, false, fps, 0, 0);
    return {firstRecorded, recordFrame(width, height, second, format, false, fps, 1, 0)};
}

std::array<bool, 3> VideoRecorder::recordStereoDepthFrames(int width, int height, int depthWidth, int depthHeight,
                                                           const std::uint8_t *depth, orvanta::ColorFormat depthFormat,
                                                           const std::uint8_t *first, const std::uint8_t *second,
                                                           orvanta::ColorFormat imageFormat, double fps,
                                                           int firstCamera) {
    // The flags stand for depth, first image and second image, stored as cameras firstCamera,
    // firstCamera + 1 and firstCamera + 2. They start as true, so a null depth, a null second
    // image or an image format of NONE does not read as a failed recording.
    std::array<bool, 3> recorded = {true, true, true};
    if (depth) recorded[0] = recordDepthFrame(depthWidth, depthHeight, depth, depthFormat, firstCamera, fps);
    if (imageFormat != orvanta::ColorFormat::NONE) {
        recorded[1] = recordFrame(width, height, first, imageFormat, false, fps, firstCamera + 1, 0);
        if (second) recorded[2] = recordFrame(width, height, second, imageFormat, false, fps, firstCamera + 2, 0);
    }
    return recorded;
}

std::array<bool, 2> VideoRecorder::recordRGBDFrames(int width, int height, int depthWidth, int depthHeight,
                                                    const std::uint8_t *color, const std::uint8_t *depth,
                                                    orvanta::ColorFormat colorFormat, orvanta::ColorFormat depthFormat,
                                                    double fps) {
    std::array<bool, 2> recorded = {true, true};
    // Colour and depth are recorded only as a pair; with either one null, neither is passed on and
    // both flags stay true. Depth is camera 1 and goes first, yet the result lists colour first.
    if (color && depth) {
        recorded[1] = recordDepthFrame(depthWidth, depthHeight, depth, depthFormat, 1, fps);
        recorded[0] = recordFrame(width, height, color, colorFormat, false, fps, 0, 0);
    }
    return recorded;
}

bool VideoRecorder::recordDepthFrame(int width, int height, const std::uint8_t *depth, orvanta::ColorFormat format,
                                     int cameraIndex, double fps) {
    return recordFrame(width, height, depth, format, true, fps, cameraIndex, 0);
}

std::array<bool, 6> VideoRecorder::recordDualStereoDepthFrames(int width, int height, int depthWidth, int depthHeight,
                                                               const std::uint8_t *depthA, const std::uint8_t *depthB,
                                                               orvanta::ColorFormat depthFormat,
                                                               const std::uint8_t *imageA1, const std::uint8_t *imageA2,
                                                               const std::uint8_t *imageB1, const std::uint8_t *imageB2,
                                                               orvanta::ColorFormat imageFormat, double fps) {
    const auto a = recordStereoDepthFrames(width, height, depthWidth, depthHeight, depthA, depthFormat, imageA1,
                                           imageA2, imageFormat, fps, 0);
    // Each device takes three camera indices, so the second starts at 3: its depth is camera 3 and
    // its images are 4 and 5. The six flags follow the same order.
    const auto b = recordStereoDepthFrames(width, height, depthWidth, depthHeight, depthB, depthFormat, imageB1,
                                           imageB2, imageFormat, fps, 3);
    return {a[0], a[1], a[2], b[0], b[1], b[2]};
}

// A video keeps one layout from start to end, so a frame must match in every field. Row stride
// counts as well: a frame of equal size and format but different stride is refused.
bool frameMatchesCamera(const CameraLayout &camera, const CameraLayout &frame, int cameraIndex) {
    if (camera.width == frame.width && camera.height == frame.height && camera.format == frame.format &&
        camera.depth == frame.depth && camera.rowStride == frame.rowStride) {
        return true;
    }
    util::warn("Camera %d frame of %dx%d (format %d) not recorded: its video holds %dx%d frames of format %d.",
               cameraIndex, frame.width, frame.height, int(frame.format), camera.width, camera.height,
               int(camera.format));
    return false;
}

namespace {

class CpuRecorderStub : public CpuRecorder {
public:
    // An empty string means there is nothing to write; recordGyro skips it instead of adding a
    // blank line to the data file.
    std::string line(double) override { return std::string(); }
};

} // namespace

CpuRecorder::~CpuRecorder() = default;

std::unique_ptr<CpuRecorder> CpuRecorder::createStub() { return std::make_unique<CpuRecorderStub>(); }

} // namespace recorder
