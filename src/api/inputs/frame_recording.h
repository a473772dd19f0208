#ifndef ORVANTA_API_INPUTS_FRAME_RECORDING_H
#define ORVANTA_API_INPUTS_FRAME_RECORDING_H

// Hands camera frames to the recorder: one frame without a second bitmap,
// a stereo pair with one. The recorder copies what it needs before returning.

#include "calibration/camera_parameters.h"
#include "orvanta/types.h"

namespace recorder {
class Recorder;
}
namespace util {
class Bitmap;
}

namespace api {

// Fails with internal errors when there is nothing to record into (no
// recorder, or inputs not recorded) and for incomplete stereo arguments;
// nothing is recorded then. The size is the first bitmap's (0 x 0 without).
// `colorFormat` is the caller's: a bitmap only knows its channel layout and
// reports BGR data as RGB. NONE takes the bitmap's (for callers that have
// nothing better).
void recordFrames(recorder::Recorder *recorder, bool recordInputs, double fps, double time,
                  const CameraParameters *firstParameters, const CameraParameters *secondParameters,
                  const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap,
                  orvanta::ColorFormat colorFormat = orvanta::ColorFormat::NONE);

} // namespace api

#endif
