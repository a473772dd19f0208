#ifndef ORVANTA_RECORDER_ENCODED_VIDEO_WRITER_H
#define ORVANTA_RECORDER_ENCODED_VIDEO_WRITER_H

// One camera's H.264-encoded frames: copied into an MPEG transport stream by
// ffmpeg when it is installed, else appended to a raw .h264 file.

#include "recorder/recording_settings.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

namespace recorder {

class FfmpegRecordingPipe;

class EncodedVideoWriter {
public:
    // Starting the ffmpeg pipe may throw; the camera then tries again with
    // its next frame.
    EncodedVideoWriter(const std::string &folder, int cameraIndex, int width, int height, double fps,
                       const RecordingSettings &settings);
    ~EncodedVideoWriter();

    // True when the bytes were recorded; a failure has been printed.
    bool write(const std::uint8_t *data, std::size_t size);

private:
    std::string fileName;
    std::ofstream file;
    std::unique_ptr<FfmpegRecordingPipe> pipe;
};

} // namespace recorder

#endif
