#ifndef ORVANTA_RECORDER_VIDEO_RECORDER_KINDS_H
#define ORVANTA_RECORDER_VIDEO_RECORDER_KINDS_H

#include "recorder/ffmpeg_recording_pipe.h"
#include "recorder/video_recorder.h"

namespace recorder {

// One ffmpeg process per camera, encoding into data.<extension>, ...
std::unique_ptr<VideoRecorder> createFfmpegVideoRecorder(const std::string &folder, const RecordingSettings &settings,
                                                         bool depthOnly, const FailureReporter &reportFailure);
// The options every recording pipe takes from the settings: previews,
// statistics, write buffer and shutdown bound.
FfmpegRecordingPipeOptions pipeOptionsFrom(const RecordingSettings &settings);
// The ffmpeg options of one camera, from its first frame. Throws for a
// format that cannot be recorded.
FfmpegRecordingPipeOptions cameraPipeOptions(const RecordingSettings &settings, const std::string &folder,
                                             const CameraLayout &layout, double fps, int cameraIndex);
// Raw frames appended to data.bin, ..., each with a JSON side file.
std::unique_ptr<VideoRecorder> createBinaryVideoRecorder(const std::string &folder, bool depthOnly,
                                                         const FailureReporter &reportFailure);

} // namespace recorder

#endif
