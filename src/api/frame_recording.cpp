/*
 * Hands one moment's camera images and intrinsics to the recorder, as a stereo frame when there is
 * a second bitmap and as a mono frame otherwise.
 */
#include "api/frame_recording.h"

#include "recorder/recorder.h"
#include "util/bitmap.h"
#include "util/error.h"

namespace api {
namespace {

recorder::Intrinsics toIntrinsics(const CameraParameters &parameters) {
    return {parameters.focalLengthX, parameters.focalLengthY, parameters.principalPointX, parameters.principalPointY};
}

} // namespace

void recordFrames(recorder::Recorder *recorder, bool recordInputs, double fps, double time,
                  const CameraParameters *firstParameters, const CameraParameters *secondParameters,
                  const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap, orvanta::ColorFormat colorFormat) {
    ORVANTA_ASSERT(recorder && recordInputs, 1826);
    // A missing first bitmap is allowed for mono: the frame is recorded with size 0 x 0 and null
    // data.
    const int width = firstBitmap ? firstBitmap->getWidth() : 0;
    const int height = firstBitmap ? firstBitmap->getHeight() : 0;
    ORVANTA_ASSERT(firstParameters, 1837);
    // A local copy passed by pointer, so the pointer is valid only during this call.
    const recorder::Intrinsics first = toIntrinsics(*firstParameters);
    // An explicit format wins over the bitmap's own; NONE stays NONE without a bitmap.
    if (colorFormat == orvanta::ColorFormat::NONE && firstBitmap) colorFormat = firstBitmap->getColorFormat();
    if (!secondBitmap) {
        recorder->recordMonoFrame(time, width, height, firstBitmap ? firstBitmap->getConstData() : nullptr, &first,
                                  colorFormat, fps);
        return;
    }
    // Stereo needs both images and both intrinsics. One size is passed for the pair, so the second
    // image must match the first.
    ORVANTA_ASSERT(firstBitmap, 1847);
    ORVANTA_ASSERT(secondParameters, 1849);
    const recorder::Intrinsics second = toIntrinsics(*secondParameters);
    recorder->recordStereoFrame(time, width, height, firstBitmap->getConstData(), secondBitmap->getConstData(), &first,
                                &second, colorFormat, fps);
}

} // namespace api
