/*
 * Turns the recording and its parameters into opened video inputs, one per camera. It first builds
 * an input for each camera, then derives the subsampling and frame rate from camera 0, and last
 * fixes each camera's delivered size and lets the input preload. The size has to be settled before
 * preloading, as frames already decoded are not scaled again.
 */
#include "replay/video/replay_video_setup.h"

#include "parameters/command_line_parameters.h"
#include "replay/reader/line_field.h"
#include "util/base/error.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace replay {
namespace {

// A camera past the end of the list takes the first entry: {640} gives 640 for camera 1, {640,
// 320} gives 320. An empty list gives -1, which the callers' `> 0` tests treat as unset.
int perCamera(const std::vector<std::int32_t> &list, int camera) {
    if (camera < static_cast<int>(list.size())) return list[camera];
    return list.empty() ? -1 : list.front();
}

void calibratedSize(const nlohmann::json &calibration, int camera, int &width, int &height) {
    width = height = -1;
    if (!calibration.is_object() || !calibration.contains("cameras")) return;
    const auto &cameras = calibration["cameras"];
    if (!cameras.is_array() || camera >= static_cast<int>(cameras.size())) return;
    const Field entry(cameras[camera]);
    if (!entry.has("imageWidth") || !entry.has("imageHeight")) return;
    // A size that is not a usable number counts as unknown here; the
    // session's calibration reader reports it.
    try {
        // Both numbers are read before either is assigned, so a bad height cannot leave a width
        // set on its own.
        const int w = entry["imageWidth"].integer(), h = entry["imageHeight"].integer();
        width = w;
        height = h;
    } catch (const LineError &) {
    }
}

} // namespace

VideoSetupResult setUpVideos(const odometry::InputI &reader, const CommandLineParameters &record,
                             const nlohmann::json &calibration, bool ffmpeg) {
    const odometry::Parameters &parameters = record.parameters;
    VideoSetupResult result;
    result.inputs = std::make_unique<odometry::ReplayVideoInputs>();
    auto &inputs = *result.inputs;

    int frameLimit = record.options.maxFrames;
    // The preload limit counts video frames, while `maxFrames` counts frames kept after striding:
    // 100 with a stride of 3 becomes 300.
    if (frameLimit >= 1 && parameters.tracker.frameStride >= 1) frameLimit *= parameters.tracker.frameStride;

    const int n = reader.videoCount();
    if (n > 0) {
        const int count = parameters.tracker.useStereo ? n : 1;
        for (int i = 0; i < count; ++i) result.cameras.push_back(i);
    }

    for (int camera : result.cameras) {
        VideoInput::Settings settings;
        bool imageFolder = false;
        settings.path = reader.findVideo(camera, imageFolder);
        settings.imageFolder = imageFolder;
        settings.color = parameters.slam.mapperEnabled;
        settings.readAhead = parameters.tracker.videoReadAhead;
        settings.ffmpegEnabled = ffmpeg;
        settings.videoFilter = parameters.tracker.videoInputFilter;
        settings.preload = parameters.core.replayPreloadVideo;
        settings.preloadLimit = frameLimit;
        calibratedSize(calibration, camera, settings.imageWidth, settings.imageHeight);
        inputs.videos[camera] = VideoInput::build(settings);
        inputs.frameSizes[camera] = {};
    }

    // Camera 0 alone decides the rate and subsampling for all cameras. Without it they stay at 0
    // and -1.
    if (inputs.videos.count(0)) {
        double rate = 0;
        // The recording's own estimate comes first; the video is asked only when there is none.
        if (!reader.estimateFrameRate(rate) && !inputs.videos[0]->fps(rate)) rate = 0;
        // ffprobe answers 0/0 for some streams.
        if (!(rate >= 0) || !std::isfinite(rate)) rate = 0;
        const double target = parameters.tracker.cameraFps;
        // A stride of 2 or more overrides `cameraFps`. Otherwise the ratio is rounded to a whole
        // step: 60 against a target of 25 is 2.4, so every 2nd frame is kept and the rate becomes
        // 30. A target far above the rate rounds to 0 and is raised to 1.
        if (parameters.tracker.frameStride >= 2) {
            inputs.frameSubsampling = parameters.tracker.frameStride;
        } else if (target > 0 && rate > 0) {
            // Bounded so that an absurd recorded rate cannot overflow the int.
            inputs.frameSubsampling = static_cast<int>(std::clamp(std::round(rate / target), 1.0, 1e6));
        }
        // Unset subsampling (-1) keeps every frame.
        inputs.frameRate = rate / std::max(1, inputs.frameSubsampling);
    }

    for (auto &[camera, size] : inputs.frameSizes) {
        VideoInput &video = *inputs.videos[camera];
        video.resolution(size.videoWidth, size.videoHeight);
        size.width = size.videoWidth;
        size.height = size.videoHeight;
        const int upsample = perCamera(record.options.targetFrameWidthUpsample, camera);
        const int target = perCamera(parameters.tracker.frameTargetWidths, camera);
        double scale = 1.0;
        // An upsample width takes precedence and may enlarge the image. The ordinary target only
        // shrinks: 1280x720 with target 640 gets scale 0.5 and 640x360, while target 1920 is
        // capped at 1.0 and leaves the size alone.
        if (upsample > 0 && size.videoWidth > 0) {
            scale = static_cast<double>(upsample) / size.videoWidth;
            if (scale > 1) util::warn("Upsampling algorithm frame input.");
        } else if (target > 0 && size.videoWidth > 0) {
            scale = std::min(1.0, static_cast<double>(target) / size.videoWidth);
        }
        if (scale != 1.0) {
            size.width = static_cast<int>(std::nearbyint(size.videoWidth * scale));
            size.height = static_cast<int>(std::nearbyint(size.videoHeight * scale));
            size.scale = scale;
            video.setResize(size.width, size.height);
        }
        // Called after `setResize`, because a preloading input decodes everything here and ignores
        // later sizes. For a queued input this does nothing.
        video.preload();
    }
    return result;
}

} // namespace replay
