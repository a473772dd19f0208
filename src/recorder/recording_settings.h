#ifndef ORVANTA_RECORDER_RECORDING_SETTINGS_H
#define ORVANTA_RECORDER_RECORDING_SETTINGS_H

// The video settings of a recording, copied once from the parameter record.

#include <cstdint>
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
    // > 0: ffmpeg also saves every Nth frame as PNG.
    int previewInterval = 0;
    double previewScale = 1.0;
    bool ffmpegStatistics = false;
    // ffmpeg writes to its standard output and the recorder writes the file.
    bool useWriteBuffer = true;
    std::uint64_t writeBufferSize = 20u * 1048576u;
    bool dropWhenFull = true;
    // Frames are refused while any write buffer is fuller than this.
    double fullThreshold = 0.8;
    // Seconds a finished ffmpeg may take to write its file before it is killed.
    double shutdownTimeoutSeconds = 30.0;

    static RecordingSettings fromParameters(const odometry::Parameters &parameters);
};

} // namespace recorder

#endif
