#ifndef ORVANTA_RECORDER_RECORDING_SETTINGS_H
#define ORVANTA_RECORDER_RECORDING_SETTINGS_H

// The video settings of a recording, copied once from the parameter record.

#include "recorder/ffmpeg_pipe_settings.h"

#include <string>

namespace odometry {
struct Parameters;
}

namespace recorder {

struct RecordingSettings {
    // ffmpeg codec options of colour and grey cameras.
    std::string videoCodec = "libx264 -crf 15 -preset ultrafast";
    // ffmpeg codec options of 16-bit grey cameras and of grey depth maps.
    std::string depthCodec = "ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2";
    // File extension; also chooses the container.
    std::string videoExtension = "mkv";
    // Replaces every camera's output pixel format when not empty.
    std::string outputPixelFormat;
    FfmpegPipeSettings pipe; // how each camera's ffmpeg runs
    // Frames are refused while any write buffer is fuller than this.
    double fullThreshold = 0.8;

    static RecordingSettings fromParameters(const odometry::Parameters &parameters);
};

} // namespace recorder

#endif
