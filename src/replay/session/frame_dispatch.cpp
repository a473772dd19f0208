/*
 * Hands the frames of one input sample to the `vio` object through the call that suits them.
 * chooseFrameInput settles the case from the settings, the frames and the number of cameras with
 * video; dispatchFrames then gathers the features and images of that case and makes one call, or
 * none for an empty list. The caller's FrameDispatchState owns the buffers the calls point into,
 * so they are reused from sample to sample. It also carries flags that outlast a sample, such as
 * the one that keeps the mono warning from repeating.
 */
#include "replay/session/frame_dispatch.h"

#include "replay/reader/recording_folder.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

#include <stdexcept>
#include <unordered_map>

namespace replay {
namespace {

using Frame = odometry::InputSample::Frame;

// A plain cast, so the format numbers of the data lines must agree with the values of
// orvanta::ColorFormat.
orvanta::ColorFormat colorFormat(std::int32_t format) { return static_cast<orvanta::ColorFormat>(format); }

// For the cases that cannot go on without pixels: throws when the sample has no images, none for
// this camera, or a null one. The reference points into the sample.
const util::Bitmap &image(const odometry::InputSample &sample, int camera) {
    if (sample.images) {
        auto found = sample.images->find(camera);
        if (found != sample.images->end() && found->second) return *found->second;
    }
    util::throwError("No image of camera #%d for frame #%d.", camera, sample.frameNumber);
}

// For images that may be absent: gives null where image() would throw.
const std::uint8_t *optionalImageData(const odometry::InputSample &sample, int camera) {
    if (!sample.images) return nullptr;
    auto found = sample.images->find(camera);
    return found != sample.images->end() && found->second ? found->second->getConstData() : nullptr;
}

const std::vector<orvanta::MonocularFeature> &features(const Frame &frame, FrameDispatchState &state) {
    // Emptied and refilled on each call, so an earlier result with the same state is overwritten.
    state.features.clear();
    for (const auto &f : frame.features) state.features.push_back({f.id, {f.x, f.y}});
    return state.features;
}

// Camera 0's features that camera 1 also has (same id), in camera 0's order.
const std::vector<orvanta::StereoFeature> &stereoFeatures(const Frame &first, const Frame &second,
                                                          FrameDispatchState &state) {
    std::unordered_map<std::int32_t, const odometry::InputSample::Feature *> seconds;
    // The map points into `second`, which must stay unchanged meanwhile. If camera 1 repeats an
    // id, emplace keeps the first one.
    for (const auto &f : second.features) seconds.emplace(f.id, &f);
    state.stereoFeatures.clear();
    for (const auto &f : first.features) {
        // Camera 0 with ids 7, 3, 9 and camera 1 with ids 9, 7 give the pairs 7 and 9; id 3 is
        // left out.
        const auto found = seconds.find(f.id);
        if (found == seconds.end()) continue;
        state.stereoFeatures.push_back({f.id, {f.x, f.y}, {found->second->x, found->second->y}});
    }
    return state.stereoFeatures;
}

// The entry's FREAK features as the session takes them with a frame; the
// copies live in `state` until the next frame sample.
void attachFreakFeatures(const Frame &entry, std::size_t i, orvanta::InputFrame &frame, FrameDispatchState &state) {
    // Slot `i` must already exist: addFrameSet sizes the outer vectors before it calls this.
    std::vector<tracker::FreakInputFeature> &copies = state.setFreakFeatures[i];
    copies.clear();
    for (const odometry::FreakDescriptorFeature &feature : entry.freakFeatures) {
        tracker::FreakInputFeature copy;
        copy.descriptor = feature.descriptor;
        copy.x = feature.x;
        copy.y = feature.y;
        copy.response = feature.response;
        copy.unused = -1.0f;
        copy.scale = static_cast<std::int32_t>(feature.scale);
        copies.push_back(copy);
    }
    // Taken after the loop, since push_back may move the elements and leave an earlier data()
    // pointer dangling.
    state.setFreakLists[i] = {copies.data(), copies.size()};
    frame.extraData = &state.setFreakLists[i];
    frame.extraDataType = tracker::FREAK_INPUT_DATA_TYPE;
}

// One input frame per entry; an entry's decoded image, when there is one,
// gives the pixels and the size (the video may have been resized).
void addFrameSet(orvanta::Vio &vio, const odometry::InputSample &sample, int tag, bool withExposure,
                 FrameDispatchState &state) {
    const std::vector<Frame> &frames = *sample.frames;
    // All four vectors get their final size before the loop, because the frames store pointers
    // into them and growing one later could move its elements. The frames and FREAK lists are
    // assigned afresh so that nothing of the previous sample, such as extraData, carries over. The
    // feature lists are only resized, and each is cleared before it is filled.
    state.setFeatures.resize(frames.size());
    state.setFrames.assign(frames.size(), orvanta::InputFrame{});
    state.setFreakFeatures.resize(frames.size());
    state.setFreakLists.assign(frames.size(), tracker::FreakInputList{});
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame &entry = frames[i];
        orvanta::InputFrame &frame = state.setFrames[i];
        std::vector<orvanta::MonocularFeature> &list = state.setFeatures[i];
        list.clear();
        for (const auto &f : entry.features) list.push_back({f.id, {f.x, f.y}});
        // Set once the list is complete, for the same reason: push_back may move it.
        frame.features = list.data();
        frame.featureCount = list.size();
        frame.width = entry.width;
        frame.height = entry.height;
        frame.colorFormat = colorFormat(entry.colorFormat);
        frame.isDepth = entry.hasDepth;
        frame.depthScale = static_cast<float>(entry.depthScale);
        if (sample.images) {
            // The entry's position in the list serves as the camera number here.
            auto found = sample.images->find(static_cast<int>(i));
            if (found != sample.images->end() && found->second) {
                const util::Bitmap &bitmap = *found->second;
                frame.data = bitmap.getConstData();
                frame.width = bitmap.getWidth();
                frame.height = bitmap.getHeight();
                // The bitmap's own format replaces the line's, so that format, size and stride all
                // describe the same pixels.
                frame.colorFormat = bitmap.getColorFormat();
                frame.stride = static_cast<std::int32_t>(bitmap.getStride());
            }
        }
        if (!entry.freakFeatures.empty()) attachFreakFeatures(entry, i, frame, state);
        // Only the FRONTEND case asks for this; for PRE_TRACKED exposure and gain keep their
        // InputFrame defaults.
        if (withExposure) {
            if (entry.exposureTimeSeconds) frame.exposureTime = *entry.exposureTimeSeconds;
            if (entry.gain) frame.gain = *entry.gain;
        }
    }
    orvanta::InputFrameSet set;
    set.frames = state.setFrames.data();
    set.frameCount = state.setFrames.size();
    // One time serves the whole set, that of the first entry. The list must not be empty, which
    // dispatchFrames has checked.
    set.time = frames.front().time;
    set.number = tag;
    vio.addFrameSet(&set);
}

} // namespace

// Needs at least one frame. The tests run from the most specific to the most general, and several
// rely on earlier ones having failed, so their order must be kept.
FrameInput chooseFrameInput(const std::vector<Frame> &frames, int videoCameras, const FrameDispatchSettings &settings) {
    if (settings.frontendInput) return FrameInput::FRONTEND;
    const Frame &first = frames.front();
    // Decided before the video count is looked at, so pre-tracked features can be replayed without
    // any video.
    if (settings.preTrackedFeatures) {
        // A frame set takes the features of one camera only; stereo features
        // (as the session records them) go in as pairs instead.
        const bool stereoFeatures = settings.useStereo && frames.size() == 2 && !first.hasDepth &&
                                    !frames[1].hasDepth && !first.features.empty() && !frames[1].features.empty();
        return stereoFeatures ? FrameInput::PRE_TRACKED_STEREO : FrameInput::PRE_TRACKED;
    }
    // Comes before the NO_VIDEO test because these frames go in without pixels. After this line a
    // first frame with depth implies useStereo.
    if ((!settings.useStereo && first.hasDepth) || first.colorFormat == 0) return FrameInput::FEATURES_ONLY;
    if (videoCameras == 0) return FrameInput::NO_VIDEO;
    // Must precede the MONO test, which would also match such a frame when it has no depth.
    if (videoCameras == 1 && first.sizeFromVideo) return FrameInput::MONO_WITH_FEATURES;
    if (videoCameras == 1 && !first.hasDepth) return FrameInput::MONO;
    // The depth is in the second entry here, as a video of its own; the next test is for depth
    // noted in the first entry.
    if (videoCameras == 2 && frames.size() >= 2 && frames[1].hasDepth) return FrameInput::COLOR_AND_DEPTH_VIDEOS;
    if (first.hasDepth) return FrameInput::DEPTH_IN_FIRST_FRAME;
    // What is left, including two videos with a single frames entry. The dispatch then needs
    // images of cameras 0 and 1 and throws when either is absent.
    return FrameInput::STEREO;
}

void dispatchFrames(orvanta::Vio &vio, const odometry::InputSample &sample, int videoCameras,
                    const FrameDispatchSettings &settings, int tag, FrameDispatchState &state) {
    const std::vector<Frame> &frames = *sample.frames;
    if (frames.empty()) return;
    const Frame &first = frames.front();
    const double time = first.time;
    switch (chooseFrameInput(frames, videoCameras, settings)) {
    case FrameInput::FRONTEND: addFrameSet(vio, sample, tag, true, state); return;
    case FrameInput::PRE_TRACKED: addFrameSet(vio, sample, tag, false, state); return;
    case FrameInput::PRE_TRACKED_STEREO: {
        // Entry 1 exists: chooseFrameInput picks this case only for exactly two frames.
        const std::vector<orvanta::StereoFeature> &pairs = stereoFeatures(first, frames[1], state);
        vio.addStereoFeatures(time, first.width, first.height, pairs.data(), pairs.size(), tag);
        return;
    }
    case FrameInput::FEATURES_ONLY: {
        const auto &f = features(first, state);
        vio.addMonoFeatures(time, first.width, first.height, f.data(), f.size(), tag);
        return;
    }
    case FrameInput::NO_VIDEO:
        throw std::runtime_error("Orvanta error: Unknown data/video combination: the frames lines need images, but `" +
                                 settings.recordingFolder + "` has no " + frameSourceNames(0) + ".");
    case FrameInput::MONO_WITH_FEATURES: {
        const auto &f = features(first, state);
        // Width and height come from the data line here, while the MONO case takes them from the
        // image.
        vio.addMonoFeatureFrame(time, first.width, first.height, f.data(), f.size(), image(sample, 0).getConstData(),
                                colorFormat(first.colorFormat), tag);
        return;
    }
    case FrameInput::MONO: {
        // Both warnings share one flag, so a state gives at most one of them however many samples
        // follow. Here the lines name a second camera that has no video.
        if (settings.useStereo && frames.size() >= 2 && !state.monoWarned) {
            state.monoWarned = true;
            util::warn("The frames lines hold %zu cameras, but `%s` has no %s; replaying camera #0 alone.",
                       frames.size(), settings.recordingFolder.c_str(), frameSourceNames(1).c_str());
        } else if (settings.useStereo && settings.stereoAsked && frames.size() == 1 && !state.monoWarned) {
            // This case also needs stereoAsked; without it a recording of one camera is replayed
            // mono with no message.
            state.monoWarned = true;
            util::warn("useStereo: true was set, but `%s` holds one camera (its frames lines name camera #0 alone); "
                       "replaying it mono. A mono recording takes useStereo: false.",
                       settings.recordingFolder.c_str());
        }
        // The video may have been scaled on decoding: the image knows its
        // size, the data line does not.
        const util::Bitmap &bitmap = image(sample, 0);
        vio.addMonoFrame(time, bitmap.getWidth(), bitmap.getHeight(), bitmap.getConstData(),
                         colorFormat(first.colorFormat), tag);
        return;
    }
    case FrameInput::COLOR_AND_DEPTH_VIDEOS: {
        const util::Bitmap &color = image(sample, 0);
        const util::Bitmap &depth = image(sample, 1);
        // The depth image must have a single channel; its size may differ from the colour image's,
        // so both sizes are passed.
        ORVANTA_ASSERT(depth.getChannelCount() == 1, 438);
        const Frame &second = frames[1];
        // Alignment and depth scale come from the second entry, which describes the depth video.
        if (!second.depthNotAligned) {
            // Set here and not cleared again in this code, so it tells whether aligned depth has
            // occurred in any sample so far.
            state.depthAligned = true;
            vio.addAlignedRGBDFrame(time, color.getWidth(), color.getHeight(), depth.getWidth(), depth.getHeight(),
                                    color.getConstData(), depth.getConstData(), colorFormat(first.colorFormat),
                                    colorFormat(second.colorFormat), second.depthScale, tag);
        } else {
            vio.addUnalignedRGBDFrame(time, color.getWidth(), color.getHeight(), depth.getWidth(), depth.getHeight(),
                                      color.getConstData(), depth.getConstData(), colorFormat(first.colorFormat),
                                      colorFormat(second.colorFormat), second.depthScale, tag);
        }
        return;
    }
    case FrameInput::DEPTH_IN_FIRST_FRAME: {
        state.depthInFirstFrame = true;
        const auto &f = features(first, state);
        // The colour image is required and throws when absent. The depth image is optional and
        // goes in as null.
        const std::uint8_t *colorData = image(sample, 0).getConstData();
        if (first.depthNotAligned) {
            // The depth format comes from entry 1 when there is one, otherwise 0 is passed.
            const std::int32_t depthFormat = frames.size() >= 2 ? frames[1].colorFormat : 0;
            vio.addFeaturesWithUnalignedDepth(time, first.width, first.height, f.data(), f.size(), first.depthWidth,
                                              first.depthHeight, optionalImageData(sample, 1), colorFormat(depthFormat),
                                              first.depthScale, colorData, colorFormat(first.colorFormat), tag);
        } else {
            state.depthAligned = true;
            // Unlike the branch above, entry 1 supplies the format only when there are at least
            // three entries; with one or two, 0 is passed. Image 2 is optional as well.
            const std::int32_t depthFormat = frames.size() >= 3 ? frames[1].colorFormat : 0;
            vio.addFeaturesWithAlignedDepth(time, first.width, first.height, f.data(), f.size(),
                                            optionalImageData(sample, 1), colorFormat(depthFormat), colorData,
                                            optionalImageData(sample, 2), colorFormat(first.colorFormat),
                                            first.depthScale, tag);
        }
        return;
    }
    case FrameInput::STEREO: {
        // The call takes one size for both images, that of the left one, so the right image has to
        // match it.
        const util::Bitmap &left = image(sample, 0);
        vio.addStereoFrame(time, left.getWidth(), left.getHeight(), left.getConstData(),
                           image(sample, 1).getConstData(), colorFormat(first.colorFormat), tag);
        return;
    }
    }
}

} // namespace replay
