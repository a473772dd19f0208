#ifndef ORVANTA_RECORDER_FFMPEG_PIPE_SETTINGS_H
#define ORVANTA_RECORDER_FFMPEG_PIPE_SETTINGS_H

// How every ffmpeg child of a recording runs, the same for all its cameras.

#include <cstdint>

namespace recorder {

struct FfmpegPipeSettings {
    // > 0: ffmpeg also saves every Nth frame as PNG.
    int previewInterval = 0;
    double previewScale = 1.0;
    bool ffmpegStatistics = false;
    // ffmpeg writes to its standard output and the recorder writes the file.
    bool useWriteBuffer = true;
    std::uint64_t writeBufferSize = 20u * 1048576u;
    bool dropWhenFull = true;
    // Seconds a finished ffmpeg may take to write its file before it is killed.
    double shutdownTimeoutSeconds = 30.0;
};

} // namespace recorder

#endif
