/*
 * Checks the arguments, then records a mono or a stereo frame depending on whether a second bitmap
 * is present. Size and fallback colour format come from the first bitmap alone, so the second is
 * recorded under the same values.
 */
#include "api/inputs/frame_recording.h"

#include "recorder/recorder.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

namespace api {

void recordFrames(recorder::Recorder *recorder, bool recordInputs, double fps, double time,
                  const CameraParameters *firstParameters, const CameraParameters *secondParameters,
                  const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap, orvanta::ColorFormat colorFormat) {
    ORVANTA_ASSERT(recorder && recordInputs, 1826);
    const int width = firstBitmap ? firstBitmap->getWidth() : 0;
    const int height = firstBitmap ? firstBitmap->getHeight() : 0;
    ORVANTA_ASSERT(firstParameters, 1837);
    if (colorFormat == orvanta::ColorFormat::NONE && firstBitmap) colorFormat = firstBitmap->getColorFormat();
    // A mono frame may come without pixels: it is recorded as 0 x 0 with null data.
    // `secondParameters` is not looked at here.
    if (!secondBitmap) {
        recorder->recordMonoFrame(time, width, height, firstBitmap ? firstBitmap->getConstData() : nullptr,
                                  firstParameters, colorFormat, fps);
        return;
    }
    // From here on a second bitmap exists, so the first one and both parameter sets are required.
    ORVANTA_ASSERT(firstBitmap, 1847);
    ORVANTA_ASSERT(secondParameters, 1849);
    recorder->recordStereoFrame(time, width, height, firstBitmap->getConstData(), secondBitmap->getConstData(),
                                firstParameters, secondParameters, colorFormat, fps);
}

} // namespace api
