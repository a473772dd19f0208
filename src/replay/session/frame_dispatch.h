#ifndef ORVANTA_REPLAY_SESSION_FRAME_DISPATCH_H
#define ORVANTA_REPLAY_SESSION_FRAME_DISPATCH_H

// Turns a frames sample into the one session frame input that fits what the
// recording holds: a whole frame set, features only, mono, mono with
// features, stereo, or one of the depth combinations.

#include "orvanta/input_frame.h"
#include "orvanta/types.h"
#include "orvanta/vio.h"
#include "replay/reader/input_sample.h"
#include "tracker/records/freak_descriptor_feature.h"

#include <string>
#include <vector>

namespace replay {

enum class FrameInput {
    FRONTEND, // frame set with exposure and gain, for a caller-side frontend
    PRE_TRACKED, // frame set with the recorded features
    PRE_TRACKED_STEREO, // the recorded features of cameras 0 and 1, paired by id
    FEATURES_ONLY,
    NO_VIDEO, // nothing fits: an error
    MONO_WITH_FEATURES,
    MONO,
    COLOR_AND_DEPTH_VIDEOS,
    DEPTH_IN_FIRST_FRAME,
    STEREO,
};

struct FrameDispatchSettings {
    bool useStereo = false;
    // Whole frame sets go in, as a frontend would hand them over.
    bool frontendInput = false;
    // Whole frame sets with the recorded (already tracked) features go in.
    bool preTrackedFeatures = false;
    // Named in the messages about missing frame sources.
    std::string recordingFolder;
    // useStereo: true was set in a configuration, not left at its default.
    bool stereoAsked = false;
};

// The first case that matches, from the frame entries (at least one), the
// number of cameras with a video source and the settings.
FrameInput chooseFrameInput(const std::vector<odometry::InputSample::Frame> &frames, int videoCameras,
                            const FrameDispatchSettings &settings);

struct FrameDispatchState {
    bool depthInFirstFrame = false;
    bool depthAligned = false;
    // A stereo recording played mono for want of camera 1's frames, or a
    // mono recording asked to be stereo, is reported once.
    bool monoWarned = false;
    std::vector<orvanta::MonocularFeature> features; // reused per frame
    std::vector<orvanta::StereoFeature> stereoFeatures; // reused per frame
    // Frame-set inputs: kept until the next frame sample.
    std::vector<std::vector<orvanta::MonocularFeature>> setFeatures;
    std::vector<orvanta::InputFrame> setFrames;
    std::vector<std::vector<tracker::FreakInputFeature>> setFreakFeatures;
    std::vector<tracker::FreakInputList> setFreakLists;
};

// Calls the chosen frame input of `vio` with `tag` as its frame number.
// Throws "Unknown data/video combination: ..." (saying where frame sources
// were looked for) when no input fits, and a clear error when an image the
// input needs is missing.
void dispatchFrames(orvanta::Vio &vio, const odometry::InputSample &sample, int videoCameras,
                    const FrameDispatchSettings &settings, int tag, FrameDispatchState &state);

} // namespace replay

#endif
