/*
 * Builds the reconstruction's input from a mapping key frame; without a frame set, both frame
 * fields keep their default values.
 */
#include "reconstruction/fusion/key_frame_input.h"

namespace reconstruction {

KeyFrameInput KeyFrameInput::fromKeyFrame(const orvanta::mapping::KeyFrame &keyFrame) {
    KeyFrameInput input;
    input.id = keyFrame.id;
    if (keyFrame.frameSet) {
        input.primaryFrame = keyFrame.frameSet->primaryFrame;
        input.colourFrame = keyFrame.frameSet->rgbFrame;
    }
    input.pointCloud = keyFrame.pointCloud;
    return input;
}

} // namespace reconstruction
