#ifndef ORVANTA_RECORDER_ENCODED_VIDEO_WRITER_H
#define ORVANTA_RECORDER_ENCODED_VIDEO_WRITER_H

// One camera's H.264-encoded frames: copied into an MPEG transport stream by
// ffmpeg when it is installed, else appended to a raw .h264 file.

#include "recorder/recording_settings.h"
#include "recorder/recording_status.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace recorder {

class FfmpegRecordingPipe;
class OutputFile;

class EncodedVideoWriter {
public:
    // Starting the ffmpeg pipe may throw; the camera then tries again with
    // its next frame. A file that cannot be opened or written, or an ffmpeg
    // that ends early, is passed to reportFailure.
    EncodedVideoWriter(const std::string &folder, int cameraIndex, int width, int height, double fps,
                       const RecordingSettings &settings, const FailureReporter &reportFailure);
    ~EncodedVideoWriter();

    // True when the bytes were recorded.
    bool write(const std::uint8_t *data, std::size_t size);

private:
    void fail() const;

    std::string fileName;
    FailureReporter reportFailure;
    std::unique_ptr<OutputFile> file;
    std::unique_ptr<FfmpegRecordingPipe> pipe;
};

} // namespace recorder

#endif
