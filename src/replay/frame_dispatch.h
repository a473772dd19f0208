#ifndef ORVANTA_REPLAY_FRAME_DISPATCH_H
#define ORVANTA_REPLAY_FRAME_DISPATCH_H

// Turns a frames sample into the one session frame input that fits what the
// recording holds: features only, mono, mono with features, stereo, or one of
// the depth combinations.

#include "orvanta/types.h"
#include "orvanta/vio.h"
#include "replay/input_sample.h"

#include <vector>

namespace replay {

enum class FrameInput {
    FEATURES_ONLY,
    NO_VIDEO, // nothing fits: an error
    MONO_WITH_FEATURES,
    MONO,
    COLOR_AND_DEPTH_VIDEOS,
    DEPTH_IN_FIRST_FRAME,
    STEREO,
};

// The first case that matches, from the frame entries (at least one), the
// number of cameras with a video source and the stereo switch.
FrameInput chooseFrameInput(const std::vector<odometry::InputSample::Frame> &frames, int videoCameras, bool useStereo);

struct FrameDispatchState {
    bool depthInFirstFrame = false;
    bool depthAligned = false;
    std::vector<orvanta::MonocularFeature> features; // reused per frame
};

// Calls the chosen frame input of `vio` with `tag` as its frame number.
// Throws "Unknown data/video combination" when no input fits, and a clear
// error when an image the input needs is missing.
void dispatchFrames(orvanta::Vio &vio, const odometry::InputSample &sample, int videoCameras, bool useStereo, int tag,
                    FrameDispatchState &state);

} // namespace replay

#endif
