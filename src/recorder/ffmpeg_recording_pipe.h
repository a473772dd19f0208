#ifndef ORVANTA_RECORDER_FFMPEG_RECORDING_PIPE_H
#define ORVANTA_RECORDER_FFMPEG_RECORDING_PIPE_H

// One ffmpeg child process that encodes one camera's frames into its video
// file. ffmpeg is started from an argument vector, never through a shell.

#include "recorder/ffmpeg_pipe_settings.h"
#include "recorder/recording_status.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace recorder {

struct FfmpegRecordingPipeOptions {
    // 0 or less: not given to ffmpeg.
    double fps = 0;
    // 0: not given.
    int width = 0;
    int height = 0;
    // Bytes from one row to the next; 0 or less: packed rows.
    int rowStride = 0;
    std::uint64_t bytesPerPixel = 1;
    std::string inputPixelFormat;
    // "rawvideo" for frames, "h264" for encoded data.
    std::string inputFormat;
    std::string outputPixelFormat;
    std::string container;
    // Codec name and options, split at blanks; empty copies the input stream.
    std::string codec;
    std::string outputFile;
    FfmpegPipeSettings pipe; // the recording's, the same for all cameras
    // The encoder program, found on the search path.
    std::string program = "ffmpeg";
    // Told once why the video cannot be complete: ffmpeg ended early or
    // failed, or the video file could not be written. Printed as an error
    // line when empty.
    FailureReporter reportFailure;
};

// The argument vector that starts ffmpeg for these options (the program
// first). Applies the alpha rule: packed 4-byte input goes in as 3 bytes.
// Throws when a preview is asked for together with the write buffer.
std::vector<std::string> ffmpegRecordingCommand(const FfmpegRecordingPipeOptions &options);

// Six significant digits, no trailing zeros, classic locale: 30, 29.97, 0.5.
std::string formatNumber(double value);

class FfmpegRecordingPipe {
public:
    // Starts ffmpeg; throws "Recording requires `ffmpeg` to be installed."
    // when it cannot be run.
    static std::unique_ptr<FfmpegRecordingPipe> create(const FfmpegRecordingPipeOptions &options);

    // Closes ffmpeg's input and waits (bounded) for it to finish the file.
    virtual ~FfmpegRecordingPipe();
    // Bytes passed unchanged (encoded video). False when not written: once
    // ffmpeg has stopped, nothing more is.
    virtual bool writeRaw(const void *data, std::size_t size) = 0;
    // One frame of the size and layout given at creation. False when not
    // written, as above.
    virtual bool writeFrame(const std::uint8_t *frame) = 0;
    // Fill fraction of the write buffer; NaN without capacity.
    virtual double bufferFill() const = 0;
};

} // namespace recorder

#endif
