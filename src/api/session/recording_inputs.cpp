// Operations that only pass caller data on to the recording.

#include "api/inputs/frame_recording.h"
#include "api/session/internal_api_implementation.h"
#include "recorder/recorder.h"

#include <nlohmann/json.hpp>

namespace api {

// The second time and the frame number are accepted but go no further: both images are handed on
// under `time` alone. The recorder pointer is passed as it stands, null when the session has no
// recorder, together with the recordInputs switch and the recording frame rate, so no decision to
// record is taken here.
void InternalAPIImplementation::recordFrames(double time, double, const CameraParameters *firstParameters,
                                             const CameraParameters *secondParameters, const util::Bitmap *firstBitmap,
                                             const util::Bitmap *secondBitmap, int, orvanta::ColorFormat colorFormat) {
    api::recordFrames(recorder.get(), debugParameters.recordInputs, parameters().core.recordingFps, time,
                      firstParameters, secondParameters, firstBitmap, secondBitmap, colorFormat);
}

void InternalAPIImplementation::recordFramesWithParameters(double time, double secondTime,
                                                           const CameraParameters *firstParameters,
                                                           const CameraParameters *secondParameters, int frameNumber,
                                                           int, const util::Bitmap *firstBitmap,
                                                           const util::Bitmap *secondBitmap) {
    // No colour format is given, so the declared default, NONE, goes with the bitmaps.
    recordFrames(time, secondTime, firstParameters, secondParameters, firstBitmap, secondBitmap, frameNumber);
}

void InternalAPIImplementation::recordFramesWithFocalLengths(double time, double secondTime, double firstFocalLength,
                                                             double secondFocalLength, int frameNumber, int,
                                                             const util::Bitmap *firstBitmap,
                                                             const util::Bitmap *secondBitmap) {
    // One focal length fills both leading fields and the last two get -1, as the caller gives
    // nothing for them: 500 becomes {500, 500, -1, -1}. Both structs live on this stack frame, so
    // their addresses are good only until the call returns.
    const CameraParameters first{firstFocalLength, firstFocalLength, -1, -1};
    const CameraParameters second{secondFocalLength, secondFocalLength, -1, -1};
    recordFrames(time, secondTime, &first, &second, firstBitmap, secondBitmap, frameNumber);
}

// JSON goes to any recorder the session has; recordInputs is not consulted.
void InternalAPIImplementation::recordJsonString(const std::string &json) {
    if (recorder) recorder->recordJsonString(json);
}

void InternalAPIImplementation::recordJson(const nlohmann::json &json) {
    if (recorder) recorder->recordJson(json);
}

} // namespace api
