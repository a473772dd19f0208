#include "recorder/recording_settings.h"

#include "parameters/parameters.h"

namespace recorder {

RecordingSettings RecordingSettings::fromParameters(const odometry::Parameters &parameters) {
    const auto &core = parameters.core;
    RecordingSettings settings;
    settings.videoCodec = core.recordingVideoCodec;
    settings.depthCodec = core.recordingLosslessVideoCodec;
    settings.videoExtension = core.recordingVideoContainer;
    settings.outputPixelFormat = core.recordingPixelFormat;
    settings.pipe.previewInterval = core.recordingPreviewEveryNthFrame;
    settings.pipe.previewScale = core.recordingPreviewScale;
    settings.pipe.ffmpegStatistics = core.recordingFfmpegLogging;
    settings.pipe.useWriteBuffer = core.recordingWriteBuffer;
    // 64-bit, so that a large setting cannot wrap around to a tiny buffer.
    settings.pipe.writeBufferSize = std::uint64_t(core.recordingWriteBufferMegabytes) * 1048576u;
    settings.pipe.dropWhenFull = core.recordingWriteBufferDropOnOverflow;
    settings.fullThreshold = core.recordingWriteBufferMaxFill;
    return settings;
}

} // namespace recorder
